import { render } from "solid-js/web";
import { AppProvider } from "./app/context";
import { createAppServices } from "./app/services";
import { bridgeReady } from "./bridge";
import { Layout } from "./frame/Layout";
import "./styles.css";

const root = document.getElementById("root");
if (root) {
  const services = createAppServices();
  render(
    () => (
      <AppProvider services={services}>
        <Layout />
      </AppProvider>
    ),
    root,
  );
  // Listeners are installed once the root has mounted: let queued events through.
  bridgeReady();
}
