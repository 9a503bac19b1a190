import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// Relative asset links are not wanted: every window loads "index.html" under the same
// local origin, and the modules refer to each other from "/assets/".
export default defineConfig({
  plugins: [react()],
  build: {
    outDir: process.env.VELTRINO_UI_OUT_DIR ?? "dist",
    emptyOutDir: true,
  },
});
