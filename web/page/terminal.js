// The bundled terminal: one call to the BBS through the web port it was
// loaded from, in an xterm.js terminal that speaks Telnet as a BBS terminal
// does (telnet.js), shows CP437 or UTF-8, and always shows every column.
import { charset as sysopCharset } from './defaults.js';
import { decodeCp437 } from './cp437.js';
import { encodeTyped, keyHandler, setUpKeyBar, withCtrl } from './keys.js';
import { fitTerminal, setUpFullScreen, startBlinking, vgaTheme } from './screen.js';
import { TelnetClient } from './telnet.js';

const statusLine = document.getElementById('status');
const callButton = document.getElementById('call');
const charsetChoice = document.getElementById('charset');
const sizeChoice = document.getElementById('size');
const notice = document.getElementById('notice');
const container = document.getElementById('terminal');

const theme = vgaTheme();
const term = new Terminal({
  cols: 80,
  rows: 25,
  scrollback: 1000,
  cursorBlink: true,
  // No CP437 bitmap font with a free licence comes from the npm registry: the
  // best monospace font the system has. Block and box characters are drawn by
  // the WebGL renderer itself, seamless whatever the font.
  fontFamily: '"DejaVu Sans Mono", "Liberation Mono", monospace',
  fontSize: 16,
  fontWeightBold: 'normal',  // bold in BBS art is the bright colour, not a heavier glyph
  drawBoldTextInBrightColors: true,
  allowProposedApi: true,  // decorations, which draw the blink
  theme,
});
term.open(container);
// For tools and tests that read the screen: the WebGL renderer draws no text into the page.
window.vornTerminal = term;

// The WebGL renderer draws block and line characters as exact cells; without
// WebGL (or when its context is lost) xterm.js's DOM renderer draws the font's.
function useWebgl() {
  try {
    const webgl = new WebglAddon.WebglAddon();
    webgl.onContextLoss(() => {
      webgl.dispose();
      document.body.dataset.renderer = 'dom';
    });
    term.loadAddon(webgl);
    document.body.dataset.renderer = 'webgl';
  } catch (e) {
    document.body.dataset.renderer = 'dom';
  }
}
useWebgl();
startBlinking(term, theme);

// The caller's own choices, kept in the browser, win over the sysop's default.
function remembered(key, choice, allowed) {
  try {
    const saved = window.localStorage.getItem(key);
    if (allowed.includes(saved)) choice.value = saved;
  } catch (e) { /* no storage: the default stays */ }
  choice.addEventListener('change', () => {
    try { window.localStorage.setItem(key, choice.value); } catch (e) { /* none */ }
  });
}
charsetChoice.value = sysopCharset;
remembered('vorntelsrv-charset', charsetChoice, ['cp437', 'utf-8']);
remembered('vorntelsrv-size', sizeChoice, ['fixed', 'fit']);

let socket = null;
let telnet = null;
let utf8Decoder = new TextDecoder('utf-8');

function charset() { return charsetChoice.value; }

function showStatus(text, state) {
  statusLine.textContent = text;
  statusLine.className = state;
  callButton.disabled = state !== 'disconnected';
}

// One fit at a time: a resize during a fit starts another after it.
let fitting = null;
let fitAgain = false;
function fit() {
  if (fitting) {
    fitAgain = true;
    return;
  }
  document.body.dataset.fit = 'busy';  // tools and tests wait for 'done'
  const main = container.parentElement;
  const style = window.getComputedStyle(main);
  const room = {
    width: main.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight),
    height: window.innerHeight - main.getBoundingClientRect().top -
      parseFloat(style.paddingTop) - parseFloat(style.paddingBottom),
  };
  fitting = fitTerminal(term, container, room, sizeChoice.value).finally(() => {
    fitting = null;
    if (fitAgain) {
      fitAgain = false;
      fit();
    } else {
      document.body.dataset.fit = 'done';
    }
  });
}

function sendBytes(bytes) {
  if (socket && socket.readyState === WebSocket.OPEN && bytes.length > 0) {
    socket.send(Uint8Array.from(bytes));
  }
}

const ctrlArmed = setUpKeyBar(document.getElementById('keys'), term, sendTyped);
setUpFullScreen(document.getElementById('fullscreen'));

// What was typed: sent in the chosen character set; what it cannot send is
// said beside the status, and never reaches the BBS as another character.
function sendTyped(text) {
  if (!socket || socket.readyState !== WebSocket.OPEN) return;
  const { bytes, unsent } = encodeTyped(text, charset());
  sendBytes(bytes);
  notice.textContent = unsent.length === 0 ? '' :
    'Not sent: ' + unsent.join(' ') + ' (no CP437 byte for it; UTF-8 under Characters sends it)';
  if (!telnet.bbsEchoes()) {
    // Nobody echoes for us: show what was sent, as a line-mode client does.
    const shown = Array.from(text).filter((c) => !unsent.includes(c)).join('');
    term.write(shown.replace(/\r/g, '\r\n').replace(/\x7f/g, '\b \b'));
  }
}

term.attachCustomKeyEventHandler(keyHandler(term, sendBytes));
term.onData((text) => sendTyped(ctrlArmed() ? withCtrl(text) : text));
term.onResize(() => { if (telnet) telnet.sizeChanged(); });

function show(data) {
  if (data.length === 0) return;
  if (charset() === 'utf-8') {
    term.write(utf8Decoder.decode(Uint8Array.from(data), { stream: true }));
  } else {
    term.write(decodeCp437(data));
  }
}

const REFUSED = '\r\n\x1b[0m[Refused or unreachable: the server did not take the call. ' +
  'Likely causes: this page is not among the pages the server takes calls from, too many ' +
  'calls from your address at once, your address is blocked or banned, or the server is ' +
  'not running or cannot be reached.]\r\n';

function call() {
  const address = new URL('./', window.location.href);
  address.protocol = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  address.search = '';
  address.hash = '';
  telnet = new TelnetClient(sendBytes, () => ({ cols: term.cols, rows: term.rows }));
  utf8Decoder = new TextDecoder('utf-8');
  let opened = false;
  showStatus('Connecting to ' + address.host + '…', 'connecting');
  socket = new WebSocket(address.href, ['binary']);
  socket.binaryType = 'arraybuffer';
  socket.onopen = () => {
    opened = true;
    showStatus('Connected to ' + address.host, 'connected');
    term.focus();
  };
  socket.onmessage = (event) => {
    const bytes = typeof event.data === 'string'
      ? new TextEncoder().encode(event.data)
      : new Uint8Array(event.data);
    show(telnet.receive(bytes));
  };
  socket.onclose = (event) => {
    socket = null;
    // A refused handshake (403, 503, a ban that closes unanswered) and a
    // server that cannot be reached look the same to a page: a close 1006
    // before the connection opened.
    if (!opened) {
      showStatus('Refused or unreachable', 'disconnected');
      term.write(REFUSED);
    } else if (event.code === 1000 || event.code === 1005) {
      showStatus('Disconnected', 'disconnected');
      term.write('\r\n\x1b[0m[Disconnected]\r\n');
    } else {
      showStatus('Disconnected', 'disconnected');
      term.write('\r\n\x1b[0m[Disconnected: the connection was lost]\r\n');
    }
  };
}

charsetChoice.addEventListener('change', () => {
  utf8Decoder = new TextDecoder('utf-8');
  notice.textContent = '';
  term.focus();
});
sizeChoice.addEventListener('change', () => {
  fit();
  term.focus();
});
window.addEventListener('resize', fit);
fit();
// The font may come in after the first measure.
document.fonts.ready.then(fit);

callButton.addEventListener('click', () => {
  term.reset();
  call();
});
call();
