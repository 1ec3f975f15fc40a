// The bundled terminal: one call to the BBS through the web port it was
// loaded from, in an 80x25 xterm.js terminal. It speaks Telnet as a plain
// client does: it refuses every option it is asked to do, lets the BBS echo
// and suppress go-ahead, and never shows a Telnet command.
'use strict';

(function () {
  // CP437, the character set of BBS screens and ANSI art, byte by byte.
  const CP437 = [
    0x0000, 0x263a, 0x263b, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25d8, 0x25cb, 0x25d9, 0x2642, 0x2640, 0x266a, 0x266b, 0x263c,
    0x25ba, 0x25c4, 0x2195, 0x203c, 0x00b6, 0x00a7, 0x25ac, 0x21a8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221f, 0x2194, 0x25b2, 0x25bc,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029, 0x002a, 0x002b, 0x002c, 0x002d, 0x002e, 0x002f,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003a, 0x003b, 0x003c, 0x003d, 0x003e, 0x003f,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, 0x0048, 0x0049, 0x004a, 0x004b, 0x004c, 0x004d, 0x004e, 0x004f,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005a, 0x005b, 0x005c, 0x005d, 0x005e, 0x005f,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006a, 0x006b, 0x006c, 0x006d, 0x006e, 0x006f,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007a, 0x007b, 0x007c, 0x007d, 0x007e, 0x2302,
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5,
    0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9, 0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192,
    0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba, 0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510,
    0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
    0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4, 0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229,
    0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248, 0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,  ];
  // These stay controls in CP437 too; the other low bytes are the glyphs above.
  const CONTROLS = new Set([0x00, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x1b]);
  const FROM_UNICODE = new Map();
  CP437.forEach((code, byte) => {
    if (!CONTROLS.has(byte) && !FROM_UNICODE.has(code)) FROM_UNICODE.set(code, byte);
  });

  const IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
  const ECHO = 1, SUPPRESS_GO_AHEAD = 3;
  const ACCEPTED = new Set([ECHO, SUPPRESS_GO_AHEAD]);

  const statusLine = document.getElementById('status');
  const callButton = document.getElementById('call');
  const charsetChoice = document.getElementById('charset');

  const term = new Terminal({
    cols: 80,
    rows: 25,
    scrollback: 1000,
    cursorBlink: true,
    fontFamily: '"DejaVu Sans Mono", "Liberation Mono", monospace',
    fontSize: 16,
    theme: { background: '#000000', foreground: '#c0c0c0' },
  });
  term.open(document.getElementById('terminal'));

  let socket = null;
  let telnet = null;
  let utf8Decoder = null;

  function charset() { return charsetChoice.value; }

  try {
    const saved = window.localStorage.getItem('vorntelsrv-charset');
    if (saved === 'cp437' || saved === 'utf-8') charsetChoice.value = saved;
  } catch (e) { /* no storage: the default stays */ }
  charsetChoice.addEventListener('change', () => {
    try { window.localStorage.setItem('vorntelsrv-charset', charset()); } catch (e) { /* none */ }
    utf8Decoder = new TextDecoder('utf-8');
    term.focus();
  });

  function showStatus(text, state) {
    statusLine.textContent = text;
    statusLine.className = state;
    callButton.disabled = state !== 'disconnected';
  }

  // Telnet as a plain client: one state machine over the bytes from the BBS.
  function newTelnet() {
    return { state: 'data', verb: 0, remote: new Set() };
  }

  function send(bytes) {
    if (socket && socket.readyState === WebSocket.OPEN && bytes.length > 0) {
      socket.send(Uint8Array.from(bytes));
    }
  }

  function negotiate(verb, option) {
    const remote = telnet.remote;
    if (verb === WILL) {
      if (ACCEPTED.has(option)) {
        if (!remote.has(option)) {
          remote.add(option);
          send([IAC, DO, option]);
        }
      } else {
        send([IAC, DONT, option]);
      }
    } else if (verb === WONT) {
      if (remote.has(option)) {
        remote.delete(option);
        send([IAC, DONT, option]);
      }
    } else if (verb === DO) {
      send([IAC, WONT, option]);  // we do no option of our own
    }
    // DONT: ours are all off already.
  }

  // The data bytes among what came, with every Telnet command taken out.
  function filterTelnet(input) {
    const data = [];
    for (const byte of input) {
      switch (telnet.state) {
        case 'data':
          if (byte === IAC) telnet.state = 'iac'; else data.push(byte);
          break;
        case 'iac':
          if (byte === IAC) {
            data.push(IAC);
            telnet.state = 'data';
          } else if (byte >= WILL && byte <= DONT) {
            telnet.verb = byte;
            telnet.state = 'option';
          } else if (byte === SB) {
            telnet.state = 'sb';
          } else {
            telnet.state = 'data';  // NOP, GA, AYT and the like
          }
          break;
        case 'option':
          negotiate(telnet.verb, byte);
          telnet.state = 'data';
          break;
        case 'sb':
          if (byte === IAC) telnet.state = 'sb-iac';
          break;
        case 'sb-iac':
          telnet.state = byte === SE ? 'data' : 'sb';
          break;
      }
    }
    return data;
  }

  function show(data) {
    if (data.length === 0) return;
    if (charset() === 'utf-8') {
      term.write(utf8Decoder.decode(Uint8Array.from(data), { stream: true }));
      return;
    }
    let text = '';
    for (const byte of data) {
      if (byte === 0) continue;
      text += CONTROLS.has(byte) ? String.fromCharCode(byte) : String.fromCodePoint(CP437[byte]);
    }
    term.write(text);
  }

  // What the user typed, as the BBS's bytes: Enter as CR LF, IAC doubled.
  function encodeTyped(text) {
    const out = [];
    const push = (byte) => {
      out.push(byte);
      if (byte === IAC) out.push(IAC);
    };
    for (const ch of text) {
      if (ch === '\r') {
        out.push(13, 10);
        continue;
      }
      const code = ch.codePointAt(0);
      if (charset() === 'utf-8') {
        for (const byte of new TextEncoder().encode(ch)) push(byte);
      } else if (code < 0x80) {
        push(code);
      } else {
        push(FROM_UNICODE.has(code) ? FROM_UNICODE.get(code) : 0x3f);
      }
    }
    return out;
  }

  term.onData((text) => {
    if (!socket || socket.readyState !== WebSocket.OPEN) return;
    send(encodeTyped(text));
    if (!telnet.remote.has(ECHO)) {
      // Nobody echoes for us: show what was typed, as a line-mode client does.
      term.write(text.replace(/\r/g, '\r\n').replace(/\x7f/g, '\b \b'));
    }
  });

  function call() {
    const address = new URL('./', window.location.href);
    address.protocol = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
    address.search = '';
    address.hash = '';
    telnet = newTelnet();
    utf8Decoder = new TextDecoder('utf-8');
    showStatus('Connecting to ' + address.host + '…', 'connecting');
    socket = new WebSocket(address.href, ['binary']);
    socket.binaryType = 'arraybuffer';
    socket.onopen = () => {
      showStatus('Connected to ' + address.host, 'connected');
      term.focus();
    };
    socket.onmessage = (event) => {
      const bytes = typeof event.data === 'string'
        ? new TextEncoder().encode(event.data)
        : new Uint8Array(event.data);
      show(filterTelnet(bytes));
    };
    socket.onclose = () => {
      socket = null;
      showStatus('Disconnected', 'disconnected');
      term.write('\r\n\x1b[0m[Disconnected]\r\n');
    };
  }

  callButton.addEventListener('click', () => {
    term.reset();
    call();
  });
  call();
})();
