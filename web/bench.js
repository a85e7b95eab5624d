// The pattern and the timing of the tool's --bench in the browser: the
// enhancement only (the image already in the workers), after one warm-up
// run, best of the runs.
import { createEnhancer } from './fracenhance.js';

// The tool's bench pattern: squares of 16 pixels, a ramp within each.
function benchPattern(width, height) {
  const pixels = new Uint8Array(width * height);
  for (let y = 0; y < height; ++y)
    for (let x = 0; x < width; ++x)
      pixels[y * width + x] = 128 * ((Math.floor(x / 16) + Math.floor(y / 16)) % 2) + 4 * (x % 16);
  return pixels;
}

// alpha above 0: the fixed order; 0: adaptive. Returns the milliseconds
// of every timed run and the best.
export async function bench({ width = 4096, height = 4096, alpha = 0.5, workers = 1, runs = 7, kernels } = {}) {
  const enhancer = createEnhancer({ workers, kernels });
  try {
    await enhancer.load({ pixels: benchPattern(width, height), width, height, depth: 8 });
    const options = { alpha: alpha > 0 ? alpha : undefined };
    const first = await enhancer.run(options);
    const times = [];
    for (let i = 0; i < runs; ++i)
      times.push((await enhancer.run(options)).ms);
    return { width, height, mode: first.mode, workers: first.workers, kernels: first.kernels, times,
             best: Math.min(...times) };
  } finally {
    enhancer.terminate();
  }
}
