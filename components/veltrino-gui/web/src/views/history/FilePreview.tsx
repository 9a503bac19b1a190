// A small preview of a received file: image, video frame, a PDF's first page or audio
// waveform. A preview that cannot be loaded disappears.
import { useEffect, useRef, useState } from "react";
import { useBridge } from "../../bridge/BridgeProvider";
import { previewKind, WAVEFORM_HEIGHT, WAVEFORM_MAX_BYTES, waveformBars } from "./history";

const WAVEFORM_COLOUR = "rgba(99,102,241,0.85)";
const FALLBACK_WIDTH = 320;
const FRAME_AT_S = 0.1;
const PDF_MAX_HEIGHT = 128;

function PdfPage({ src, onFail }: { src: string; onFail: () => void }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    let current = true;
    (async () => {
      const element = canvas.current;
      if (!element) return;
      const { drawFirstPage } = await import("./pdfPage");
      const drawn = await drawFirstPage(src, element, {
        fallbackWidth: FALLBACK_WIDTH,
        maxHeight: PDF_MAX_HEIGHT,
        cancelled: () => !current,
      });
      if (drawn) element.dataset.drawn = "true";
    })().catch((error) => {
      console.warn("PDF preview failed:", error);
      if (current) onFail();
    });
    return () => {
      current = false;
    };
  }, [src, onFail]);
  return <canvas ref={canvas} className="preview-pdf" data-preview="pdf" />;
}

function Waveform({ src, onFail }: { src: string; onFail: () => void }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    let current = true;
    (async () => {
      const response = await fetch(src);
      if (!response.ok) throw new Error(`fetch failed: ${response.status}`);
      const data = await response.arrayBuffer();
      // An offline context decodes without opening the sound device.
      const audio = await new OfflineAudioContext(1, 1, 8_000).decodeAudioData(data);
      const element = canvas.current;
      if (!current || !element) return;
      const ratio = window.devicePixelRatio || 1;
      const width = (element.clientWidth || FALLBACK_WIDTH) * ratio;
      const height = WAVEFORM_HEIGHT * ratio;
      element.width = width;
      element.height = height;
      const context = element.getContext("2d");
      if (!context) throw new Error("no 2d context");
      context.fillStyle = WAVEFORM_COLOUR;
      for (const bar of waveformBars(audio.getChannelData(0), width, height)) {
        context.fillRect(bar.x, bar.y, bar.width, bar.height);
      }
      element.dataset.drawn = "true";
    })()
      .catch((error) => {
        console.warn("Audio waveform failed:", error);
        if (current) onFail();
      });
    return () => {
      current = false;
    };
  }, [src, onFail]);
  return <canvas ref={canvas} className="preview-waveform" data-preview="audio" />;
}

export function FilePreview({ path, fileName, fileSize }: { path: string; fileName: string; fileSize: number }) {
  const bridge = useBridge();
  const [failed, setFailed] = useState(false);
  const [onFail] = useState(() => () => setFailed(true));
  const src = bridge.fileSrc(path);
  const kind = previewKind(fileName);
  if (!src || failed) return null;
  switch (kind) {
    case "image":
      return <img className="preview-image" data-preview="image" src={src} alt="" onError={onFail} />;
    case "video":
      return (
        <video
          className="preview-video"
          data-preview="video"
          src={src}
          muted
          preload="metadata"
          onLoadedMetadata={(event) => {
            const video = event.currentTarget;
            video.currentTime = Math.min(FRAME_AT_S, video.duration || FRAME_AT_S);
          }}
          onError={onFail}
        />
      );
    case "pdf":
      return <PdfPage src={src} onFail={onFail} />;
    case "audio":
      return fileSize > WAVEFORM_MAX_BYTES ? null : <Waveform src={src} onFail={onFail} />;
    default:
      return null;
  }
}
