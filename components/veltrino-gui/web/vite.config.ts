import { resolve } from "node:path";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The message catalogues are the service's own, read from the shared folder. The build
// runs in a copy of this folder, which names the shared folder through the environment.
const catalogues = process.env.VELTRINO_I18N_DIR ?? resolve(import.meta.dirname, "../../../shared/i18n");
// The formatter's case table, which the service's formatter runs too.
const formatCases =
  process.env.VELTRINO_FORMAT_CASES_DIR ?? resolve(import.meta.dirname, "../../orb-i18n/tests");

export default defineConfig({
  plugins: [react()],
  resolve: {
    alias: { "@catalogues": catalogues, "@format-cases": formatCases },
  },
  build: {
    outDir: process.env.VELTRINO_UI_OUT_DIR ?? "dist",
    emptyOutDir: true,
  },
  test: {
    projects: [
      {
        extends: true,
        test: { name: "unit", environment: "jsdom", include: ["tests/unit/**/*.test.{ts,tsx}"] },
      },
      {
        extends: true,
        test: {
          name: "browser",
          environment: "node",
          include: ["tests/browser/**/*.test.ts"],
          testTimeout: 180_000,
          hookTimeout: 120_000,
          fileParallelism: false,
        },
      },
      {
        extends: true,
        test: {
          name: "bench",
          environment: "node",
          include: ["tests/bench/**/*.test.ts"],
          testTimeout: 300_000,
          hookTimeout: 120_000,
        },
      },
    ],
  },
});
