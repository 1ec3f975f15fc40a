// What the user's keys and characters send. Printable characters go by the
// chosen character set: UTF-8, or CP437's byte for the character, never a
// byte of CP437's control range; a character without a byte is not sent.
// Keys send what ANSI BBS terminals send: Enter CR LF, Backspace BS (0x08),
// Delete DEL (0x7F), the arrows ESC [ A-D. Every 0xFF goes out doubled.
import { cp437Byte } from './cp437.js';
import { escapeIac } from './telnet.js';

const utf8 = new TextEncoder();

// xterm.js's text for what was typed or pasted, as bytes for the BBS, and
// the characters that could not be sent.
export function encodeTyped(text, charset) {
  const bytes = [];
  const unsent = [];
  for (const character of text) {
    const code = character.codePointAt(0);
    if (character === '\r') {
      bytes.push(13, 10);
    } else if (character === '\x7f') {
      bytes.push(8);  // xterm.js's Backspace
    } else if (code < 0x20) {
      bytes.push(code);  // a key: Ctrl with a letter, Tab, Esc and the sequences it starts
    } else if (charset === 'utf-8') {
      bytes.push(...utf8.encode(character));
    } else if (code < 0x7f) {
      bytes.push(code);
    } else if (cp437Byte(character) !== undefined) {
      bytes.push(cp437Byte(character));
    } else {
      unsent.push(character);
    }
  }
  return { bytes: escapeIac(bytes), unsent };
}

// A control character for a key typed after the key bar's Ctrl: Ctrl+A is
// 0x01, Ctrl+[ is ESC; any other key goes as it is.
export function withCtrl(text) {
  if (text.length !== 1) return text;
  const code = text.toUpperCase().charCodeAt(0);
  return code >= 0x40 && code <= 0x5f ? String.fromCharCode(code & 0x1f) : text;
}

// Keys that xterm.js would send otherwise: Delete as DEL, and Ctrl+C (or
// Ctrl+Shift+C) with text selected as a copy; paste stays the browser's.
// sendBytes(bytes) sends; returns the handler for attachCustomKeyEventHandler.
export function keyHandler(term, sendBytes) {
  return (event) => {
    if (event.type !== 'keydown') return true;
    const plain = !event.ctrlKey && !event.altKey && !event.metaKey && !event.shiftKey;
    if (event.key === 'Delete' && plain) {
      event.preventDefault();
      sendBytes([0x7f]);
      return false;
    }
    if ((event.key === 'c' || event.key === 'C') && event.ctrlKey && !event.altKey &&
        !event.metaKey && term.hasSelection()) {
      // xterm.js puts its selection on the clipboard in the copy event that this raises.
      event.preventDefault();
      document.execCommand('copy');
      return false;
    }
    if ((event.key === 'v' || event.key === 'V') && event.ctrlKey && event.shiftKey) {
      return false;  // the browser pastes, and xterm.js sends what it pasted
    }
    return true;
  };
}

// The key bar of a touch screen, for what its keyboard lacks. Its buttons
// never take the focus, so the keyboard stays up.
export function setUpKeyBar(bar, term, sendText) {
  const coarse = window.matchMedia('(any-pointer: coarse)');
  const showIfTouch = () => { bar.hidden = !(coarse.matches || navigator.maxTouchPoints > 0); };
  coarse.addEventListener('change', () => {
    showIfTouch();
    window.dispatchEvent(new Event('resize'));  // the terminal has less room now
  });
  showIfTouch();
  const ctrl = bar.querySelector('[data-key="ctrl"]');
  const state = { ctrl: false };
  const arrow = (final) => (term.modes.applicationCursorKeysMode ? '\x1bO' : '\x1b[') + final;
  const keys = {
    esc: () => '\x1b',
    tab: () => '\t',
    up: () => arrow('A'),
    down: () => arrow('B'),
    right: () => arrow('C'),
    left: () => arrow('D'),
  };
  bar.addEventListener('pointerdown', (event) => event.preventDefault());
  bar.addEventListener('mousedown', (event) => event.preventDefault());
  bar.addEventListener('click', (event) => {
    const button = event.target.closest('button[data-key]');
    if (!button) return;
    const name = button.dataset.key;
    if (name === 'ctrl') {
      state.ctrl = !state.ctrl;
    } else {
      state.ctrl = false;
      sendText(keys[name]());
    }
    ctrl.setAttribute('aria-pressed', String(state.ctrl));
    term.focus();
  });
  // Whether the next key goes with Ctrl; asking clears it.
  return () => {
    const armed = state.ctrl;
    state.ctrl = false;
    ctrl.setAttribute('aria-pressed', 'false');
    return armed;
  };
}
