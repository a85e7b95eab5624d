// The page: open or drop an image, choose the order, compare input and
// result, download. All the work runs in the module's workers; this thread
// only paints. While the order changes, the shown result is at most one
// step behind: a run in progress finishes and is shown, the settings asked
// for meanwhile are dropped but the last.
import { createEnhancer, encodePng, maxPixelsText } from './fracenhance.js';

const $ = (id) => document.getElementById(id);
const view = $('view'), stage = $('stage'), divider = $('divider');
const inputCanvas = $('input-canvas'), resultCanvas = $('result-canvas');
const alphaInput = $('alpha'), adaptiveInput = $('adaptive');

const enhancer = createEnhancer();
const state = {
  stem: null,       // the file's name without its extension
  image: null,      // { width, height }
  result: null,     // the last result shown
  wanted: null,     // the settings asked for and not yet started
  running: false,
  imageCount: 0,   // which image a run was asked for
  stop: null,       // aborts the run in progress when another image comes
  split: true, fit: true, divide: 0.5, scale: 1, x: 0, y: 0,
};
// What the tests and the bench page read: the last painted frame's times.
window.fracenhancePage = { frames: 0, lastFrame: null, state };
$('limit').textContent = maxPixelsText;

function showMessage(text) {
  const message = $('message');
  message.textContent = text;
  message.hidden = !text;
}

function settings(eventTime) {
  return { alpha: adaptiveInput.checked ? undefined : Number(alphaInput.value), asked: eventTime,
           image: state.imageCount };
}

// The run loop: one run at a time, then the latest settings asked for.
async function pump() {
  if (state.running)
    return;
  state.running = true;
  try {
    while (state.wanted && state.image) {
      const wanted = state.wanted;
      state.wanted = null;
      let result;
      state.stop = new AbortController();
      try {
        result = await enhancer.run({ alpha: wanted.alpha, rgba: true, signal: state.stop.signal });
      } catch (error) {
        if (error.name === 'AbortError')
          continue;
        showMessage('Cannot enhance: ' + error.message);
        break;
      }
      // A run of an image since replaced is not shown.
      if (wanted.image === state.imageCount)
        paintResult(result, wanted);
    }
  } finally {
    state.running = false;
  }
}

function ask(eventTime = performance.now()) {
  $('alpha-value').textContent = Number(alphaInput.value).toFixed(2);
  alphaInput.disabled = adaptiveInput.checked;
  if (!state.image)
    return;
  state.wanted = settings(eventTime);
  pump();
}

function paintResult(result, wanted) {
  const context = resultCanvas.getContext('2d');
  for (const band of result.bands)
    context.putImageData(new ImageData(new Uint8ClampedArray(band.rgba), result.width, band.rows), 0, band.top);
  result.bands = null;
  state.result = result;
  report(result);
  $('download').disabled = false;
  // The frame counts as painted once the browser has rendered it.
  requestAnimationFrame(() => setTimeout(() => {
    window.fracenhancePage.frames += 1;
    window.fracenhancePage.lastFrame = {
      mode: result.mode, alpha: result.alpha, ms: result.ms, toPaint: performance.now() - wanted.asked,
    };
  }, 0));
}

function report(r) {
  $('r-size').textContent = `${r.width} x ${r.height}`;
  $('r-mode').textContent = r.mode === 'adaptive' ? 'adaptive alpha [0.3, 0.9], window=7'
                                                   : `fixed alpha=${r.alpha.toFixed(2)}`;
  $('r-psnr').textContent = `${r.psnr.toFixed(2)} dB`;
  $('r-contrast').textContent = r.contrast.toFixed(4);
  $('r-time').textContent = `${r.ms.toFixed(1)} ms`;
  $('r-workers').textContent = String(r.workers);
}

function paintInput(image) {
  inputCanvas.width = resultCanvas.width = image.width;
  inputCanvas.height = resultCanvas.height = image.height;
  inputCanvas.getContext('2d').putImageData(
    new ImageData(new Uint8ClampedArray(image.rgba), image.width, image.height), 0, 0);
  image.rgba = null;
  resultCanvas.getContext('2d').clearRect(0, 0, image.width, image.height);
}

async function open(file) {
  showMessage('');
  $('file-name').textContent = file.name;
  // On failure the page goes on with the image it had, if any.
  const refuse = (error) => {
    showMessage(`Cannot read ${file.name}: ${error.message}`);
    $('file-name').textContent = state.stem ? `${state.stem} (still shown)` : 'or drop one anywhere on the page';
  };
  let image;
  try {
    image = await enhancer.decode(file, { rgba: true });
  } catch (error) {
    refuse(error);
    return;
  }
  if (state.stop)
    state.stop.abort();
  try {
    await enhancer.load(image);
  } catch (error) {
    refuse(error);
    if (state.image)
      await enhancer.load(state.image).catch(() => {});
    return;
  }
  const dot = file.name.lastIndexOf('.');
  state.stem = dot > 0 ? file.name.slice(0, dot) : file.name;
  state.image = image;
  state.imageCount += 1;
  state.result = null;
  $('download').disabled = true;
  paintInput(image);
  view.classList.add('has-image');
  layout();
  ask();
}

async function download() {
  if (!state.result)
    return;
  const png = await encodePng(state.result);
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([png], { type: 'image/png' }));
  link.download = `${state.stem}_enhanced.png`;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

// The stage's size in image pixels: one image, or two side by side.
function stageSize() {
  const { width, height } = state.image || { width: 1, height: 1 };
  return state.split ? [width, height] : [2 * width + 16, height];
}

function clampPan() {
  const [w, h] = stageSize();
  const vw = view.clientWidth, vh = view.clientHeight;
  const sw = w * state.scale, sh = h * state.scale;
  state.x = sw <= vw ? (vw - sw) / 2 : Math.min(0, Math.max(vw - sw, state.x));
  state.y = sh <= vh ? (vh - sh) / 2 : Math.min(0, Math.max(vh - sh, state.y));
}

function layout() {
  view.classList.toggle('split', state.split);
  view.classList.toggle('actual', !state.fit);
  const [w, h] = stageSize();
  if (state.fit)
    state.scale = Math.min(view.clientWidth / w, view.clientHeight / h);
  else
    state.scale = 1 / (window.devicePixelRatio || 1);
  clampPan();
  stage.style.transform = `translate(${state.x}px, ${state.y}px) scale(${state.scale})`;
  stage.style.setProperty('--scale', String(state.scale));
  // The divider's place in the view, and the result shown right of it.
  const left = view.clientWidth * state.divide;
  divider.style.left = `${left}px`;
  divider.setAttribute('aria-valuenow', String(Math.round(state.divide * 100)));
  const cut = Math.max(0, (left - state.x) / state.scale);
  resultCanvas.parentElement.style.clipPath = state.split ? `inset(0 0 0 ${cut}px)` : '';
  for (const [id, on] of [['split', state.split], ['side', !state.split], ['fit', state.fit], ['actual', !state.fit]])
    $(id).setAttribute('aria-pressed', String(on));
}

function setDivide(fraction) {
  state.divide = Math.min(1, Math.max(0, fraction));
  layout();
}

// Dragging the divider moves it; dragging elsewhere pans.
let drag = null;
view.addEventListener('pointerdown', (event) => {
  if (!state.image)
    return;
  drag = { divider: event.target === divider, x: event.clientX, y: event.clientY, px: state.x, py: state.y };
  view.setPointerCapture(event.pointerId);
  view.classList.add('dragging');
});
view.addEventListener('pointermove', (event) => {
  if (!drag)
    return;
  if (drag.divider) {
    const box = view.getBoundingClientRect();
    setDivide((event.clientX - box.left) / box.width);
  } else {
    state.x = drag.px + event.clientX - drag.x;
    state.y = drag.py + event.clientY - drag.y;
    layout();
  }
});
const endDrag = () => { drag = null; view.classList.remove('dragging'); };
view.addEventListener('pointerup', endDrag);
view.addEventListener('pointercancel', endDrag);

divider.addEventListener('keydown', (event) => {
  const step = event.shiftKey ? 0.1 : 0.02;
  const moves = { ArrowLeft: -step, ArrowDown: -step, ArrowRight: step, ArrowUp: step };
  if (event.key in moves) {
    setDivide(state.divide + moves[event.key]);
  } else if (event.key === 'Home' || event.key === 'End') {
    setDivide(event.key === 'Home' ? 0 : 1);
  } else {
    return;
  }
  event.preventDefault();
  event.stopPropagation();
});
view.addEventListener('keydown', (event) => {
  const step = event.shiftKey ? 200 : 40;
  const moves = { ArrowLeft: [step, 0], ArrowRight: [-step, 0], ArrowUp: [0, step], ArrowDown: [0, -step] };
  if (!(event.key in moves))
    return;
  state.x += moves[event.key][0];
  state.y += moves[event.key][1];
  layout();
  event.preventDefault();
});

alphaInput.addEventListener('input', (event) => ask(event.timeStamp));
adaptiveInput.addEventListener('change', (event) => ask(event.timeStamp));
$('file').addEventListener('change', (event) => {
  if (event.target.files.length)
    open(event.target.files[0]);
  event.target.value = '';
});
$('split').addEventListener('click', () => { state.split = true; layout(); });
$('side').addEventListener('click', () => { state.split = false; layout(); });
$('fit').addEventListener('click', () => { state.fit = true; layout(); });
$('actual').addEventListener('click', () => { state.fit = false; layout(); });
$('download').addEventListener('click', download);
window.addEventListener('resize', layout);
document.addEventListener('dragover', (event) => event.preventDefault());
document.addEventListener('drop', (event) => {
  event.preventDefault();
  if (event.dataTransfer.files.length)
    open(event.dataTransfer.files[0]);
});
ask();
layout();
