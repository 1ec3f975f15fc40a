// The terminal on the screen: the VGA palette of BBS art, a size that always
// shows every column, blinking text, and full screen.

// The 16 colours in ANSI order (SGR 30-37, then the bright eight for bold).
export const VGA_PALETTE = [
  '#000000', '#aa0000', '#00aa00', '#aa5500', '#0000aa', '#aa00aa', '#00aaaa', '#aaaaaa',
  '#555555', '#ff5555', '#55ff55', '#ffff55', '#5555ff', '#ff55ff', '#55ffff', '#ffffff',
];
const NAMES = ['black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white'];

export function vgaTheme() {
  const theme = { background: VGA_PALETTE[0], foreground: VGA_PALETTE[7], cursor: VGA_PALETTE[7] };
  NAMES.forEach((name, index) => {
    theme[name] = VGA_PALETTE[index];
    theme['bright' + name[0].toUpperCase() + name.slice(1)] = VGA_PALETTE[index + 8];
  });
  return theme;
}

// xterm.js draws its overlay scroll bar this wide at the right of its
// element; the element is made this much wider than the screen, so that the
// bar never covers a column.
const SCROLL_BAR = 14;
const LARGEST_FONT = 24;
const SMALLEST_FONT = 4;
const FIT_FONT = 16;
export const FIXED_SIZE = { cols: 80, rows: 25 };

function screenBox(term) {
  return term.element.querySelector('.xterm-screen').getBoundingClientRect();
}

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

// Sizes the terminal to the room it has (width, height in CSS pixels):
// 'fixed' keeps 80x25 and scales the font so that all of it shows; 'fit'
// keeps the font and takes the columns and rows that fit. xterm.js measures a
// new font size on its next frame, so each step waits for one.
export async function fitTerminal(term, container, room, mode) {
  const width = room.width - SCROLL_BAR;
  const height = room.height;
  if (mode === 'fit') {
    if (term.options.fontSize !== FIT_FONT) {
      term.options.fontSize = FIT_FONT;
      await nextFrame();
    }
    const box = screenBox(term);
    const cols = Math.max(20, Math.floor(width / (box.width / term.cols)));
    const rows = Math.max(5, Math.floor(height / (box.height / term.rows)));
    if (cols !== term.cols || rows !== term.rows) term.resize(cols, rows);
  } else {
    if (term.cols !== FIXED_SIZE.cols || term.rows !== FIXED_SIZE.rows) {
      term.resize(FIXED_SIZE.cols, FIXED_SIZE.rows);
      await nextFrame();
    }
    // Cells are whole device pixels, so the width is not quite in proportion
    // to the font size: a few steps find a large size that fits.
    let size = term.options.fontSize;
    let largestFitting = null;
    for (let step = 0; step < 8; ++step) {
      const box = screenBox(term);
      const fits = box.width <= width && box.height <= height;
      if (fits && (largestFitting === null || size > largestFitting)) largestFitting = size;
      const scale = Math.min(width / box.width, height / box.height);
      let next = Math.floor(size * scale * 4) / 4;
      if (!fits) next = Math.min(next, size - 0.25);
      next = Math.max(SMALLEST_FONT, Math.min(LARGEST_FONT, next));
      if (next === size || (fits && next < size + 0.5)) break;
      term.options.fontSize = size = next;
      await nextFrame();
    }
    const box = screenBox(term);
    if (!(box.width <= width && box.height <= height) && largestFitting !== null) {
      term.options.fontSize = largestFitting;
      await nextFrame();
    }
  }
  const box = screenBox(term);
  container.style.width = Math.ceil(box.width) + SCROLL_BAR + 'px';
  container.style.height = Math.ceil(box.height) + 'px';
}

// xterm.js keeps the blink attribute (SGR 5) but draws it steady: every
// half period the blinking cells in view are drawn in their background
// colour, then shown again.
const BLINK_HALF_PERIOD_MS = 400;

function cellBackground(cell, theme) {
  const inverse = cell.isInverse();
  const palette = inverse ? cell.isFgPalette() : cell.isBgPalette();
  const rgb = inverse ? cell.isFgRGB() : cell.isBgRGB();
  const colour = inverse ? cell.getFgColor() : cell.getBgColor();
  if (palette) return colour < 16 ? VGA_PALETTE[colour] : null;
  if (rgb) return '#' + colour.toString(16).padStart(6, '0');
  return inverse ? theme.foreground : theme.background;
}

export function startBlinking(term, theme) {
  let hidden = [];
  const hide = () => {
    const buffer = term.buffer.active;
    const cursorLine = buffer.baseY + buffer.cursorY;
    let cell;
    for (let y = buffer.viewportY; y < buffer.viewportY + term.rows; ++y) {
      const line = buffer.getLine(y);
      if (!line) continue;
      let run = null;
      const finish = () => {
        if (!run) return;
        const marker = term.registerMarker(y - cursorLine);
        const decoration = marker && term.registerDecoration({
          marker, x: run.x, width: run.width, foregroundColor: run.colour,
        });
        hidden.push({ marker, decoration });
        run = null;
      };
      for (let x = 0; x < term.cols; ++x) {
        cell = line.getCell(x, cell);
        const colour = cell && cell.isBlink() ? cellBackground(cell, theme) : null;
        if (run && colour === run.colour) {
          run.width += 1;
          continue;
        }
        finish();
        if (colour) run = { x, width: 1, colour };
      }
      finish();
    }
  };
  const show = () => {
    for (const { marker, decoration } of hidden) {
      if (decoration) decoration.dispose();
      if (marker) marker.dispose();
    }
    hidden = [];
  };
  let phaseHidden = false;
  setInterval(() => {
    phaseHidden = !phaseHidden;
    if (phaseHidden) hide(); else show();
  }, BLINK_HALF_PERIOD_MS);
}

// The full-screen button: there only where the browser can do it.
export function setUpFullScreen(button) {
  if (!document.fullscreenEnabled) {
    button.hidden = true;
    return;
  }
  const label = () => {
    button.textContent = document.fullscreenElement ? 'Leave full screen' : 'Full screen';
  };
  button.addEventListener('click', () => {
    if (document.fullscreenElement) {
      document.exitFullscreen();
    } else {
      document.documentElement.requestFullscreen().catch(() => {});
    }
  });
  document.addEventListener('fullscreenchange', label);
  label();
}
