// Small media files for the previews, made on the spot.

// A mono 16-bit PCM WAV: a tone whose loudness rises over its length.
export function wavTone(seconds: number, rate: number): Buffer {
  const samples = Math.round(seconds * rate);
  const body = Buffer.alloc(44 + samples * 2);
  body.write("RIFF", 0);
  body.writeUInt32LE(36 + samples * 2, 4);
  body.write("WAVEfmt ", 8);
  body.writeUInt32LE(16, 16);
  body.writeUInt16LE(1, 20);
  body.writeUInt16LE(1, 22);
  body.writeUInt32LE(rate, 24);
  body.writeUInt32LE(rate * 2, 28);
  body.writeUInt16LE(2, 32);
  body.writeUInt16LE(16, 34);
  body.write("data", 36);
  body.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i += 1) {
    const loudness = 0.1 + (0.8 * i) / samples;
    body.writeInt16LE(Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * loudness * 32_767), 44 + i * 2);
  }
  return body;
}

// A short MP4 recorded from a canvas by the browser itself (no encoder on the machine).
export async function recordedVideo(page: import("playwright-core").Page): Promise<Buffer> {
  await page.setContent("<canvas width=64 height=48></canvas>");
  const base64 = await page.evaluate(async () => {
    const canvas = document.querySelector("canvas")!;
    const draw = canvas.getContext("2d")!;
    const recorder = new MediaRecorder(canvas.captureStream(15), { mimeType: "video/mp4;codecs=avc1" });
    const parts: Blob[] = [];
    recorder.ondataavailable = (event) => parts.push(event.data);
    const stopped = new Promise((done) => (recorder.onstop = done));
    recorder.start();
    for (let frame = 0; frame < 10; frame += 1) {
      draw.fillStyle = `hsl(${frame * 36}, 80%, 50%)`;
      draw.fillRect(0, 0, 64, 48);
      await new Promise((done) => requestAnimationFrame(done));
      await new Promise((done) => setTimeout(done, 40));
    }
    recorder.stop();
    await stopped;
    const bytes = new Uint8Array(await new Blob(parts).arrayBuffer());
    let text = "";
    for (const byte of bytes) text += String.fromCharCode(byte);
    return btoa(text);
  });
  return Buffer.from(base64, "base64");
}

// A one-page PDF (200 × 100 points) whose only content is a filled rectangle of `rgb`
// (0–255 each), with the cross-reference table's offsets counted here.
export function pdfWithRectangle(rgb: [number, number, number]): Buffer {
  const colour = rgb.map((c) => (c / 255).toFixed(4)).join(" ");
  const content = `${colour} rg 20 20 160 60 re f`;
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << >> >>",
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
  ];
  let text = "%PDF-1.4\n";
  const offsets: number[] = [];
  objects.forEach((body, i) => {
    offsets.push(text.length);
    text += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = text.length;
  text += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) text += `${String(offset).padStart(10, "0")} 00000 n \n`;
  text += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(text, "latin1");
}
