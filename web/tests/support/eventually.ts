// Waits until `check` passes (live queries and stores answer asynchronously): tries again
// every 5 ms and throws its last failure after about a second.
export async function eventually<T>(check: () => T | Promise<T>): Promise<T> {
  for (let i = 0; ; i++) {
    try {
      return await check();
    } catch (err) {
      if (i > 200) throw err;
      await new Promise((r) => setTimeout(r, 5));
    }
  }
}
