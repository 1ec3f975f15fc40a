// Telnet as a BBS terminal speaks it: the BBS may echo, suppress go-ahead and
// send binary; the page tells its terminal type (RFC 1091: "ANSI") and its
// window size (RFC 1073) when asked, and may send binary (RFC 856). Every
// other option is refused, and no Telnet command ever shows.
export const IAC = 255;
const DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
const BINARY = 0, ECHO = 1, SUPPRESS_GO_AHEAD = 3, TERMINAL_TYPE = 24, WINDOW_SIZE = 31;
const TTYPE_IS = 0, TTYPE_SEND = 1;
const TERMINAL_NAME = 'ANSI';
// What the BBS may do, and what the page does when the BBS asks.
const THEIRS = new Set([BINARY, ECHO, SUPPRESS_GO_AHEAD]);
const OURS = new Set([BINARY, TERMINAL_TYPE, WINDOW_SIZE]);
// A subnegotiation longer than this is no option of ours: it is dropped.
const MAX_SUBNEGOTIATION = 64;

// The bytes with every IAC doubled, as Telnet requires of data.
export function escapeIac(bytes) {
  const out = [];
  for (const byte of bytes) {
    out.push(byte);
    if (byte === IAC) out.push(IAC);
  }
  return out;
}

export class TelnetClient {
  // send(bytes) puts bytes on the wire; windowSize() gives {cols, rows}.
  constructor(send, windowSize) {
    this.send = send;
    this.windowSize = windowSize;
    this.state = 'data';
    this.verb = 0;
    this.subnegotiation = [];
    this.theirs = new Set();  // options the BBS has on
    this.ours = new Set();    // options the page has on
  }

  bbsEchoes() { return this.theirs.has(ECHO); }

  // The data bytes among what came, with every Telnet command taken out and
  // answered.
  receive(input) {
    const data = [];
    for (const byte of input) {
      switch (this.state) {
        case 'data':
          if (byte === IAC) this.state = 'iac'; else data.push(byte);
          break;
        case 'iac':
          if (byte === IAC) {
            data.push(IAC);
            this.state = 'data';
          } else if (byte >= WILL && byte <= DONT) {
            this.verb = byte;
            this.state = 'option';
          } else if (byte === SB) {
            this.subnegotiation = [];
            this.state = 'sb';
          } else {
            this.state = 'data';  // NOP, GA, AYT and the like
          }
          break;
        case 'option':
          this.negotiate(this.verb, byte);
          this.state = 'data';
          break;
        case 'sb':
          if (byte === IAC) {
            this.state = 'sb-iac';
          } else if (this.subnegotiation.length < MAX_SUBNEGOTIATION) {
            this.subnegotiation.push(byte);
          }
          break;
        case 'sb-iac':
          if (byte === SE) {
            this.subnegotiated(this.subnegotiation);
            this.state = 'data';
          } else {
            if (byte === IAC && this.subnegotiation.length < MAX_SUBNEGOTIATION) {
              this.subnegotiation.push(IAC);
            }
            this.state = 'sb';
          }
          break;
      }
    }
    return data;
  }

  // Tells a BBS that asked for the window size its new one.
  sizeChanged() {
    if (this.ours.has(WINDOW_SIZE)) this.sendWindowSize();
  }

  // Answers only what changes an option's state, so that two peers never
  // answer each other for ever (RFC 1143's rule).
  negotiate(verb, option) {
    if (verb === WILL) {
      if (!THEIRS.has(option)) {
        this.send([IAC, DONT, option]);
      } else if (!this.theirs.has(option)) {
        this.theirs.add(option);
        this.send([IAC, DO, option]);
      }
    } else if (verb === WONT) {
      if (this.theirs.delete(option)) this.send([IAC, DONT, option]);
    } else if (verb === DO) {
      if (!OURS.has(option)) {
        this.send([IAC, WONT, option]);
      } else if (!this.ours.has(option)) {
        this.ours.add(option);
        this.send([IAC, WILL, option]);
        if (option === WINDOW_SIZE) this.sendWindowSize();
      }
    } else if (verb === DONT) {
      if (this.ours.delete(option)) this.send([IAC, WONT, option]);
    }
  }

  subnegotiated(bytes) {
    if (bytes[0] === TERMINAL_TYPE && bytes[1] === TTYPE_SEND && this.ours.has(TERMINAL_TYPE)) {
      // One type only: asked again, the same name says the list has ended.
      const name = Array.from(TERMINAL_NAME, (c) => c.charCodeAt(0));
      this.send([IAC, SB, TERMINAL_TYPE, TTYPE_IS, ...name, IAC, SE]);
    }
  }

  sendWindowSize() {
    const { cols, rows } = this.windowSize();
    const size = [cols >> 8, cols & 0xff, rows >> 8, rows & 0xff];
    this.send([IAC, SB, WINDOW_SIZE, ...escapeIac(size), IAC, SE]);
  }
}
