const ALPHABET = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-";

// A 21-character random id: one cryptographically random byte per character, masked to
// its low 6 bits.
export function newId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(21));
  let id = "";
  for (const b of bytes) id += ALPHABET[b & 63];
  return id;
}

// Sorts as the database sorts keys (by character code): digits, then upper, then lower case.
const ORDERED = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// `count` new ids, 21 characters each, whose order in the database is the order of the
// answer: a counter in the first characters, random characters after it. Stores listed
// by id (the sources) thus keep the order in which these were given.
export function orderedIds(count: number): string[] {
  let width = 4;
  while (ORDERED.length ** width < count) width++;
  return Array.from({ length: count }, (_, i) => {
    let prefix = "";
    for (let n = i, k = 0; k < width; k++, n = Math.floor(n / ORDERED.length)) prefix = ORDERED[n % ORDERED.length] + prefix;
    return prefix + newId().slice(width);
  });
}
