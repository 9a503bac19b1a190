// The page every window loads. Until the views arrive it draws the product name into
// #root, so the shell has a page that proves the embedded assets, the local origin and
// the bridge work.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./main.css";

function Placeholder() {
  return (
    <main className="placeholder">
      <h1>Veltrino</h1>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Placeholder />
  </StrictMode>,
);
