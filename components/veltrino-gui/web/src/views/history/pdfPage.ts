// The PDF renderer, fetched with this module the first time a PDF row is shown. Its
// worker is a module worker loaded from the built assets.
import { getDocument, GlobalWorkerOptions } from "pdfjs-dist";
import workerSrc from "pdfjs-dist/build/pdf.worker.min.mjs?url";

GlobalWorkerOptions.workerSrc = workerSrc;

// Draws the first page of the document at `src` into `canvas`, as wide as the canvas is
// room for (`fallbackWidth` when it is not laid out) and at most `maxHeight` CSS pixels high.
// The document and its worker are let go once the page is drawn or has failed; `cancelled`
// is asked between the steps, and a cancelled draw leaves the canvas as it was.
export async function drawFirstPage(
  src: string,
  canvas: HTMLCanvasElement,
  options: { fallbackWidth: number; maxHeight: number; cancelled: () => boolean },
): Promise<boolean> {
  const task = getDocument({ url: src, isEvalSupported: false });
  try {
    const document = await task.promise;
    const page = await document.getPage(1);
    if (options.cancelled()) return false;
    const base = page.getViewport({ scale: 1 });
    const shownWidth = canvas.parentElement?.clientWidth || options.fallbackWidth;
    const scale = Math.min(shownWidth / base.width, options.maxHeight / base.height);
    const ratio = window.devicePixelRatio || 1;
    const viewport = page.getViewport({ scale: scale * ratio });
    canvas.width = Math.max(1, Math.floor(viewport.width));
    canvas.height = Math.max(1, Math.floor(viewport.height));
    canvas.style.width = `${Math.floor(viewport.width / ratio)}px`;
    canvas.style.height = `${Math.floor(viewport.height / ratio)}px`;
    await page.render({ canvas, viewport }).promise;
    return !options.cancelled();
  } finally {
    await task.destroy();
  }
}
