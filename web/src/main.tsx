import { render } from "solid-js/web";
import { bridgeReady } from "./bridge";
import { Layout } from "./frame/Layout";
import "./styles.css";

const root = document.getElementById("root");
if (root) {
  render(() => <Layout />, root);
  // Listeners are installed once the root has mounted: let queued events through.
  bridgeReady();
}
