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
