// The page as the device: microphone (16 kHz mono floats in binary frames), audio output
// (WebAudio), clipboard, share sheet, opening addresses, and the system language (sent
// with hello).
const RATE = 16000;

export class Device {
  constructor(send, sendBinary) {
    this.send = send;
    this.sendBinary = sendBinary;
    this.mic = null;
    this.ctx = null;
    this.sources = new Set();
    this.nextTime = 0;
    this.pendingClip = null;
  }

  reply(op, extra) { this.send({ t: 'device', op, ...extra }); }

  // A web address, or a path of this app's own page ("/subtitles"), in a new window.
  open(url) {
    if (typeof url !== 'string') return;
    if (/^\/(?![\/\\])/.test(url)) url = new URL(url, location.href).href;
    if (/^https?:\/\//i.test(url)) window.open(url, '_blank', 'noopener');
  }

  onMessage(m) {
    switch (m.op) {
      case 'clipboard': this.copy(m.text || ''); break;
      case 'share': this.share(m); break;
      case 'open': this.open(m.url); break;
      case 'mic': if (m.on) this.startMic(); else this.stopMic(); break;
      case 'audio': this.pendingClip = m; break;
      case 'audio-stop': this.stopAudio(); break;
      case 'wake': this.keepAwake(!!m.on); break;
    }
  }

  // The screen stays on while a recording runs. The browser drops the lock when the page
  // is hidden; it is asked for again when the page comes back.
  async keepAwake(on) {
    this.wantAwake = on;
    if (!on) {
      const lock = this.wakeLock;
      this.wakeLock = null;
      if (lock) lock.release().catch(() => {});
      this.reply('wake-state', { on: false });
      return;
    }
    if (!this.wakeWatch) {
      this.wakeWatch = true;
      document.addEventListener('visibilitychange', () => {
        if (this.wantAwake && !document.hidden && !this.wakeLock) this.keepAwake(true);
      });
    }
    if (this.wakeLock || !('wakeLock' in navigator)) {
      this.reply('wake-state', { on: !!this.wakeLock, error: this.wakeLock ? undefined : 'unsupported' });
      return;
    }
    try {
      const lock = await navigator.wakeLock.request('screen');
      if (!this.wantAwake) { lock.release().catch(() => {}); return; }
      this.wakeLock = lock;
      lock.addEventListener('release', () => { if (this.wakeLock === lock) this.wakeLock = null; });
      this.reply('wake-state', { on: true });
    } catch (e) {
      this.reply('wake-state', { on: false, error: String(e && e.name || e) });
    }
  }

  async copy(text) {
    let ok = false;
    try { await navigator.clipboard.writeText(text); ok = true; } catch {
      const ta = document.createElement('textarea');
      ta.value = text;
      document.body.appendChild(ta);
      ta.select();
      try { ok = document.execCommand('copy'); } catch { ok = false; }
      ta.remove();
    }
    this.reply('clipboard-done', { ok });
  }

  async share(m) {
    const bytes = Uint8Array.from(atob(m.data || ''), (c) => c.charCodeAt(0));
    const file = new File([bytes], m.name || 'file', { type: m.mime || 'application/octet-stream' });
    if (navigator.canShare && navigator.canShare({ files: [file] })) {
      try { await navigator.share({ files: [file], title: m.title || file.name, text: m.text || '' }); this.reply('share-done', { ok: true, via: 'share' }); return; } catch { /* fall back */ }
    }
    const a = document.createElement('a');
    a.href = URL.createObjectURL(file);
    a.download = file.name;
    document.body.appendChild(a);
    a.click();
    setTimeout(() => { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
    this.reply('share-done', { ok: true, via: 'download' });
  }

  audioContext() {
    if (!this.ctx) this.ctx = new AudioContext();
    if (this.ctx.state === 'suspended') this.ctx.resume().catch(() => {});
    return this.ctx;
  }

  async startMic() {
    if (this.mic) return;
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true } });
      const ctx = new AudioContext({ sampleRate: RATE });
      await ctx.audioWorklet.addModule('/mic-worklet.js');
      const src = ctx.createMediaStreamSource(stream);
      const node = new AudioWorkletNode(ctx, 'parlivo-mic', { processorOptions: { rate: RATE } });
      node.port.onmessage = (ev) => this.sendBinary(ev.data);
      src.connect(node);
      this.mic = { stream, ctx, node };
      this.reply('mic-state', { on: true, rate: ctx.sampleRate });
      this.micNotice('');
    } catch (e) {
      const name = String(e && e.name || e);
      this.reply('mic-state', { on: false, error: name });
      const zh = /^zh/i.test(navigator.language || '');
      this.micNotice(name === 'NotAllowedError'
        ? (zh ? '麦克风被浏览器禁止。请允许此页面使用麦克风，Parlivo 才能听到你。' : 'The browser blocks the microphone. Allow this page to use it so that Parlivo can hear you.')
        : (zh ? `无法打开麦克风（${name}）。` : `The microphone could not be opened (${name}).`));
    }
  }

  // A line over the screen while the microphone cannot be used; it takes no input, so the
  // screen beneath can be used and left as usual.
  micNotice(text) {
    let el = document.getElementById('mic-notice');
    if (!text) { if (el) el.hidden = true; return; }
    if (!el) {
      el = document.createElement('div');
      el.id = 'mic-notice';
      el.setAttribute('role', 'alert');
      document.body.appendChild(el);
    }
    el.textContent = text;
    el.hidden = false;
  }

  stopMic() {
    this.micNotice('');
    if (!this.mic) return;
    this.mic.stream.getTracks().forEach((t) => t.stop());
    this.mic.ctx.close().catch(() => {});
    this.mic = null;
    this.reply('mic-state', { on: false });
  }

  onBinary(buf) {
    // Binary frames from the app carry the interleaved samples announced just before;
    // each plays right after what was queued earlier.
    const m = this.pendingClip;
    this.pendingClip = null;
    if (!m) return;
    const samples = new Float32Array(buf);
    const ctx = this.audioContext();
    const channels = m.channels || 2;
    const frames = Math.floor(samples.length / channels);
    if (!frames) return;
    const audio = ctx.createBuffer(channels, frames, m.rate || 24000);
    for (let c = 0; c < channels; c++) {
      const data = audio.getChannelData(c);
      for (let i = 0; i < frames; i++) data[i] = samples[i * channels + c];
    }
    const src = ctx.createBufferSource();
    src.buffer = audio;
    src.connect(ctx.destination);
    const at = Math.max(ctx.currentTime + 0.02, this.nextTime || 0);
    src.start(at);
    this.nextTime = at + audio.duration;
    this.sources.add(src);
    src.onended = () => this.sources.delete(src);
  }

  stopAudio() {
    for (const s of this.sources) { try { s.stop(); } catch { /* already ended */ } }
    this.sources.clear();
    this.nextTime = 0;
  }

  onDisconnect() { this.stopMic(); this.stopAudio(); }
}
