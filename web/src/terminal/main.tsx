import { render } from "solid-js/web";
import { bridgeReady } from "../bridge";
import { Terminal } from "./Terminal";
import "./terminal.css";

const root = document.getElementById("root");
if (root) {
  render(() => <Terminal />, root);
  bridgeReady();
}
