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

const orderOf = (alpha) => ({ alpha: alpha > 0 ? alpha : undefined });

// The pattern loaded into a pool of its own, warmed up at alpha: time()
// gives the milliseconds of one more run, so that a driver can alternate
// single runs with the native tool's and the machine's drift falls on
// both alike. close() ends the pool.
export async function openBench({ width = 4096, height = 4096, alpha = 0.5, workers = 1, kernels } = {}) {
  const enhancer = createEnhancer({ workers, kernels });
  try {
    await enhancer.load({ pixels: benchPattern(width, height), width, height, depth: 8 });
    const first = await enhancer.run(orderOf(alpha));
    return {
      width, height, mode: first.mode, workers: first.workers, kernels: first.kernels,
      time: async () => (await enhancer.run(orderOf(alpha))).ms,
      close: () => enhancer.terminate(),
    };
  } catch (error) {
    enhancer.terminate();
    throw error;
  }
}

// alpha above 0: the fixed order; 0: adaptive. Returns the milliseconds
// of every timed run and the best.
export async function bench({ runs = 7, ...options } = {}) {
  const session = await openBench(options);
  try {
    const times = [];
    for (let i = 0; i < runs; ++i)
      times.push(await session.time());
    const { width, height, mode, workers, kernels } = session;
    return { width, height, mode, workers, kernels, times, best: Math.min(...times) };
  } finally {
    session.close();
  }
}
