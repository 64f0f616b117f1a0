import { render } from "solid-js/web";
import { fetchConfigsList } from "./catalogue/list";
import { loadCatalogueConfig } from "./catalogue";

const root = document.getElementById("root");
if (root) render(() => <h1>Zelvane</h1>, root);
void fetchConfigsList().then((l) => loadCatalogueConfig(l[0]!.id));
