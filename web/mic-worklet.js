// Runs in the audio thread: down-mixes to mono, resamples to 16 kHz when the context runs
// at another rate, and posts about 50 ms of floats at a time.
class ParlivoMic extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.target = (options.processorOptions && options.processorOptions.rate) || 16000;
    this.step = sampleRate / this.target;
    this.pos = 0;
    this.out = new Float32Array(Math.round(this.target / 20));
    this.n = 0;
  }
  process(inputs) {
    const input = inputs[0];
    if (!input || !input.length) return true;
    const frames = input[0].length;
    for (; this.pos < frames; this.pos += this.step) {
      const i = Math.floor(this.pos);
      let v = 0;
      for (let c = 0; c < input.length; c++) v += input[c][i];
      this.out[this.n++] = v / input.length;
      if (this.n === this.out.length) {
        this.port.postMessage(this.out.buffer.slice(0));
        this.n = 0;
      }
    }
    this.pos -= frames;
    return true;
  }
}
registerProcessor('parlivo-mic', ParlivoMic);
