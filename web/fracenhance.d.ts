// Types of the fracenhance browser module (fracenhance.js).

/** A file's bytes, or pixels of a canvas. */
export type EnhanceInput = ArrayBuffer | ArrayBufferView | Blob | ImageData;

export interface EnhanceOptions {
  /** The fixed order, above 0 (the page offers 0.05 to 1.5); omitted: adaptive. */
  alpha?: number;
  /** 8 (default) or 16: keep 16-bit samples and give 16-bit results. */
  depth?: 8 | 16;
  /** Ends the decoder after this many milliseconds instead of the tool's time for the size. */
  decodeLimitMs?: number;
}

export interface EnhanceResult {
  /** width x height grey values, row by row: Uint16Array at depth 16. */
  pixels: Uint8Array | Uint16Array;
  width: number;
  height: number;
  depth: 8 | 16;
  mode: 'fixed' | 'adaptive';
  /** The fixed order, or null when adaptive. */
  alpha: number | null;
  /** The adaptive mode's range of orders, [0.3, 0.9], or null. */
  orders: [number, number] | null;
  /** PSNR of the result against the grey input in dB, as the tool reports it. */
  psnr: number;
  /** Coefficient of variation of the result, as the tool reports it. */
  contrast: number;
  /** Milliseconds of the enhancement itself, decoding not included. */
  ms: number;
  /** How many workers shared the image. */
  workers: number;
  /** 'wasm-simd128', or 'scalar' when forced. */
  kernels: string;
  /** With run({rgba: true}): each band of the result as opaque RGBA pixels. */
  bands?: { top: number; rows: number; rgba: ArrayBuffer }[] | null;
}

export interface GreyImage {
  pixels: Uint8Array | Uint16Array;
  width: number;
  height: number;
  depth: 8 | 16;
  /** With decode({rgba: true}) of a file: the samples as opaque RGBA pixels for a canvas. */
  rgba?: ArrayBuffer;
}

export interface EnhancerOptions {
  /** Workers in the pool; default one per core up to 8. */
  workers?: number;
  /** 'scalar' forces the scalar kernels (the default is SIMD). */
  kernels?: 'scalar';
}

export interface RunOptions {
  alpha?: number;
  /** Drops the run between its rounds once aborted (rejects with an AbortError). */
  signal?: AbortSignal;
  /** Also give each band as RGBA pixels for a canvas (result.bands). */
  rgba?: boolean;
}

export interface Enhancer {
  readonly workers: number;
  ready(): Promise<unknown>;
  /** The grey samples of an input, decoded in a worker with the tool's checks. */
  decode(input: EnhanceInput, options?: { depth?: 8 | 16; decodeLimitMs?: number; rgba?: boolean }): Promise<GreyImage>;
  /** Hands the image to the workers, a band each; it stays for every run. */
  load(image: GreyImage): Promise<void>;
  /** Enhances the loaded image. */
  run(options?: RunOptions): Promise<EnhanceResult>;
  /** decode, load and run. */
  enhance(input: EnhanceInput, options?: EnhanceOptions): Promise<EnhanceResult>;
  terminate(): void;
}

/** Thrown for inputs that cannot be read; message is the reason, in the tool's words where it has them. */
export class FracenhanceError extends Error {
  code: string;
}

/** The most pixels an image may have in the browser, and that limit in words. */
export const maxPixels: number;
export const maxPixelsText: string;

export function createEnhancer(options?: EnhancerOptions): Enhancer;
/** The tool's file mode on one input, on a shared pool of workers. */
export function enhance(input: EnhanceInput, options?: EnhanceOptions): Promise<EnhanceResult>;
/** The result as the bytes of a grey PNG file (8 or 16 bits). */
export function encodePng(result: { pixels: Uint8Array | Uint16Array; width: number; height: number }): Promise<Uint8Array>;
