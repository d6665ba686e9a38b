// A client for a Halvetra relay: one WebSocket that comes back after it drops
// and, on a relay with peer ids on (HALVETRA_PEER_IDS=on), the set of peers in
// its room. An ES module with no dependencies.
//
//   import { HalvetraClient } from "./halvetra-client.js";
//   const client = new HalvetraClient("ws://relay.local:29200/?room=lab", { ids: true });
//   client.on("welcome", ({ id, peers }) => { /* id is ours; peers are here already */ });
//   client.on("peer-joined", ({ id, user }) => { /* user: the token's sub, if any */ });
//   client.on("peer-left", ({ id }) => {});
//   client.on("message", (message) => { /* message.from names its sender */ });
//   client.sendTo(peerId, { type: "offer", sdp });
//
// With peer ids on, the relay's welcome, peer-joined and peer-left notices
// keep client.peers; every other message is a "message" event, with the "from"
// the relay added. A connection that drops takes its id and its peers with it:
// each peer gets a peer-left, and the next connection starts from its own
// welcome, with a new id.
//
// With ids off (the default) the relay adds nothing: every JSON object that
// arrives is a "message", the peer set stays empty, and sendTo() is refused.
//
// Events: open, welcome, peer-joined, peer-left, message, and close
// ({ code, reason, retryIn }: retryIn is the wait in ms before the next
// attempt, or null after close()).

const OPEN = 1; // WebSocket.OPEN, for a WebSocket class passed in as well
const NOTICES = new Set(["welcome", "peer-joined", "peer-left"]);

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function peerOf(notice) {
  return typeof notice.user === "string" ? { id: notice.id, user: notice.user } : { id: notice.id };
}

export class HalvetraClient {
  #url;
  #ids;
  #minDelay;
  #maxDelay;
  #WebSocket;
  #socket = null;
  #timer = null;
  #failures = 0;
  #closed = false;
  #id = null;
  #user = null;
  #peers = new Map();
  #listeners = new Map();

  // url: the relay's address, or a function that returns it, called for every
  // attempt (to put a fresh token in it, say: a relay with tokens on checks
  // one at each connection). Options: ids, whether the relay has peer ids on;
  // minDelay and maxDelay (ms), the first wait before connecting again and the
  // cap of the waits, which double on every attempt that fails; WebSocket, the
  // class to use where there is no global one.
  constructor(url, { ids = false, minDelay = 1000, maxDelay = 30000, WebSocket = globalThis.WebSocket } = {}) {
    if (typeof WebSocket !== "function") throw new TypeError("no WebSocket here: pass options.WebSocket");
    this.#url = url;
    this.#ids = Boolean(ids);
    this.#minDelay = minDelay;
    this.#maxDelay = Math.max(minDelay, maxDelay);
    this.#WebSocket = WebSocket;
    this.#connect(true);
  }

  // Our id and user from the welcome; null before it, without peer ids, and
  // while disconnected.
  get id() {
    return this.#id;
  }

  get user() {
    return this.#user;
  }

  // The other members of the room, each { id } or { id, user }.
  get peers() {
    return [...this.#peers.values()];
  }

  get connected() {
    return this.#socket?.readyState === OPEN;
  }

  // Adds a listener; returns the function that removes it.
  on(type, listener) {
    if (!this.#listeners.has(type)) this.#listeners.set(type, new Set());
    this.#listeners.get(type).add(listener);
    return () => this.off(type, listener);
  }

  off(type, listener) {
    this.#listeners.get(type)?.delete(listener);
  }

  // Sends message (an object with a string "type") to every other member of
  // the room, or with a "to" to that member only. True when it was handed to
  // the socket; false while disconnected: nothing is queued, since signaling
  // meant for the old connection's peers is of no use to the next one's.
  send(message) {
    if (!isObject(message) || typeof message.type !== "string") {
      throw new TypeError("a message is an object with a string type");
    }
    // The relay would drop these without a word.
    if (this.#ids && Object.hasOwn(message, "from")) throw new TypeError('"from" is the relay\'s: it names the sender');
    if (this.#ids && NOTICES.has(message.type)) throw new TypeError(`"${message.type}" is a notice of the relay's`);
    if (!this.connected) return false;
    this.#socket.send(JSON.stringify(message));
    return true;
  }

  // Sends message to the peer id only. False, and nothing sent, for an id
  // that is not in peers: the relay would drop it.
  sendTo(id, message) {
    if (!this.#ids) throw new Error("sendTo needs a relay with peer ids on (option ids)");
    if (!this.#peers.has(id)) return false;
    return this.send({ ...message, to: id });
  }

  // Closes the connection for good: no more attempts, no more events but the
  // peer-left of each peer and the last close.
  close() {
    this.#closed = true;
    clearTimeout(this.#timer);
    this.#timer = null;
    if (this.#socket) {
      this.#socket.onmessage = null;
      this.#socket.close(1000);
    }
    this.#forget();
  }

  #connect(first = false) {
    this.#timer = null;
    let socket;
    try {
      socket = new this.#WebSocket(typeof this.#url === "function" ? this.#url() : this.#url);
    } catch (error) {
      if (first) throw error; // a bad address is the caller's to fix
      this.#retry({ code: 1006, reason: String(error.message) });
      return;
    }
    this.#socket = socket;
    socket.onopen = () => {
      this.#failures = 0;
      this.#emit("open");
    };
    socket.onmessage = (event) => this.#receive(event.data);
    socket.onclose = (event) => {
      if (socket !== this.#socket) return;
      this.#socket = null;
      this.#forget();
      if (this.#closed) {
        this.#emit("close", { code: event.code, reason: event.reason, retryIn: null });
      } else {
        this.#retry(event);
      }
    };
  }

  // Waits doubling from minDelay up to maxDelay, each drawn from its upper
  // half, so that the peers of a relay that restarts do not all come back at
  // the same moment.
  #retry({ code, reason }) {
    const cap = Math.min(this.#maxDelay, this.#minDelay * 2 ** this.#failures);
    this.#failures = Math.min(this.#failures + 1, 30);
    const retryIn = Math.round(cap / 2 + (Math.random() * cap) / 2);
    this.#timer = setTimeout(() => this.#connect(), retryIn);
    this.#emit("close", { code, reason, retryIn });
  }

  #receive(data) {
    if (typeof data !== "string") return; // the relay forwards text only
    let message;
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    if (!isObject(message)) return;
    // The relay adds "from" to every peer's message and refuses one that
    // already has it, so a notice is what comes without.
    if (this.#ids && !Object.hasOwn(message, "from") && NOTICES.has(message.type)) {
      this.#notice(message);
    } else {
      this.#emit("message", message);
    }
  }

  #notice(notice) {
    switch (notice.type) {
      case "welcome":
        this.#id = notice.id;
        this.#user = typeof notice.user === "string" ? notice.user : null;
        for (const peer of Array.isArray(notice.peers) ? notice.peers : []) this.#peers.set(peer.id, peerOf(peer));
        this.#emit("welcome", { id: this.#id, user: this.#user, peers: this.peers });
        break;
      case "peer-joined": {
        // The relay tells of each peer once; a repeat would only confuse the app.
        if (this.#peers.has(notice.id)) return;
        const peer = peerOf(notice);
        this.#peers.set(peer.id, peer);
        this.#emit("peer-joined", peer);
        break;
      }
      case "peer-left": {
        const peer = this.#peers.get(notice.id);
        if (!peer) return;
        this.#peers.delete(peer.id);
        this.#emit("peer-left", peer);
        break;
      }
    }
  }

  // The connection's id and peers end with it.
  #forget() {
    this.#id = null;
    this.#user = null;
    const gone = this.peers;
    this.#peers.clear();
    for (const peer of gone) this.#emit("peer-left", peer);
  }

  #emit(type, detail) {
    for (const listener of [...(this.#listeners.get(type) ?? [])]) {
      try {
        listener(detail);
      } catch (error) {
        // One listener's fault must not stop the others or the client.
        queueMicrotask(() => {
          throw error;
        });
      }
    }
  }
}
