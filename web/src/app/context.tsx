// The app context: the one place components get the page's stores from.
import { createContext, useContext, type JSX } from "solid-js";
import type { AppServices } from "./services";

const AppContext = createContext<AppServices>();

export function AppProvider(props: { services: AppServices; children: JSX.Element }) {
  // The services are made once, before rendering; they are never swapped.
  // eslint-disable-next-line solid/reactivity -- so the context holds them as they were given
  return <AppContext.Provider value={props.services}>{props.children}</AppContext.Provider>;
}

// The page's services. Only inside AppProvider.
export function useApp(): AppServices {
  const app = useContext(AppContext);
  if (!app) throw new Error("useApp() outside AppProvider");
  return app;
}
