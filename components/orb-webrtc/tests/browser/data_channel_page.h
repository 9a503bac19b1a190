// The page the browser test loads: it opens or answers a data channel with the
// browser's own RTCPeerConnection, sends a patterned stream, and reports SHA-256 of
// what it sent and of what it received. The test drives it with Runtime.evaluate.
#pragma once

// The driver calls makeOffer then takeAnswer, or makeAnswer alone, before the transfer functions,
// since those set pc and lead to watch, which sets dc and resolves the promise sendAll awaits. The
// returned SDP is read after gathering, so it carries the candidates found by then. sendAll sends
// 16384-byte messages, pausing above 4 MiB buffered until the amount falls to 1 MiB.
// receivedDigest polls until enough bytes arrived, then joins the chunks in arrival order, so loss
// or reordering changes the hash. The pattern must match the test's own: the shift makes byte 8192
// a 1 where byte 0 is 0, so blocks differ.
inline constexpr const char* kDataChannelPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>data channel</title></head><body><script>
let pc, dc, chunks = [], received = 0, closed = false, opened = null;
const opening = new Promise(resolve => { opened = resolve; });
function pattern(i) { return (i * 7 + (i >> 13)) & 255; }
function hex(buffer) { return Array.from(new Uint8Array(buffer)).map(b => b.toString(16).padStart(2, '0')).join(''); }
function watch(channel) {
  dc = channel;
  dc.binaryType = 'arraybuffer';
  dc.onopen = () => opened();
  if (dc.readyState === 'open') opened();
  dc.onmessage = e => { const part = new Uint8Array(e.data); chunks.push(part); received += part.length; };
  dc.onclose = () => { closed = true; };
}
// Gathering may never complete where the browser's mDNS responder cannot start (a
// namespace with loopback only): a few seconds is as long as the offer waits.
function gathered() {
  return new Promise(resolve => {
    setTimeout(resolve, 3000);
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') resolve(); };
  });
}
async function makeOffer() {
  pc = new RTCPeerConnection();
  watch(pc.createDataChannel('veltrino-transfer'));
  await pc.setLocalDescription(await pc.createOffer());
  await gathered();
  return pc.localDescription.sdp;
}
async function takeAnswer(sdp) { await pc.setRemoteDescription({type: 'answer', sdp}); return true; }
async function makeAnswer(sdp) {
  pc = new RTCPeerConnection();
  pc.ondatachannel = e => watch(e.channel);
  await pc.setRemoteDescription({type: 'offer', sdp});
  await pc.setLocalDescription(await pc.createAnswer());
  await gathered();
  return pc.localDescription.sdp;
}
async function sendAll(total) {
  await opening;
  const all = new Uint8Array(total);
  for (let i = 0; i < total; ++i) all[i] = pattern(i);
  dc.bufferedAmountLowThreshold = 1 << 20;
  for (let at = 0; at < total; at += 16384) {
    while (dc.bufferedAmount > (4 << 20)) await new Promise(r => { dc.onbufferedamountlow = r; });
    dc.send(all.subarray(at, Math.min(total, at + 16384)));
  }
  return hex(await crypto.subtle.digest('SHA-256', all));
}
async function receivedDigest(total) {
  while (received < total) await new Promise(r => setTimeout(r, 20));
  const all = new Uint8Array(received);
  let at = 0;
  for (const part of chunks) { all.set(part, at); at += part.length; }
  return hex(await crypto.subtle.digest('SHA-256', all));
}
function closeChannel() { dc.close(); return true; }
async function waitClosed() { while (!closed) await new Promise(r => setTimeout(r, 20)); return true; }
</script></body></html>
)HTML";
