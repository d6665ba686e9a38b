// Two peers meet through a Halvetra relay and chat over an RTCDataChannel.
//
// The relay forwards every JSON object with a string "type" to every other
// peer, so each message carries its sender ("from") and, once a peer is
// chosen, its receiver ("to"); a page ignores what is meant for someone else.
//
//   hello      a page has joined; the one with the smaller id makes the offer
//   offer      { sdp }             answer  { sdp }
//   candidate  { candidate }       bye     the page is going away
//
// The relay address comes from ?relay=ws://host:port/ and defaults to this
// page's host on port 29200, over wss:// when the page came over https. With
// ?room=NAME the page meets only the pages of that room, on a relay that has
// rooms on.
"use strict";

// An https page may not open ws:// (mixed content), so the default follows the page.
function defaultRelayUrl() {
  const scheme = location.protocol === "https:" ? "wss" : "ws";
  return `${scheme}://${location.hostname || "localhost"}:29200/`;
}

// encodeURIComponent, not URLSearchParams, which would write a blank as "+":
// the relay reads a plus as a plus.
function withRoom(url, room) {
  if (!room) return url;
  const address = new URL(url);
  address.search = (address.search ? address.search + "&" : "?") + "room=" + encodeURIComponent(room);
  return address.toString();
}

const params = new URLSearchParams(location.search);
const relayUrl = withRoom(params.get("relay") || defaultRelayUrl(), params.get("room"));
// Only told apart, never trusted: getRandomValues also works on plain http pages.
const me = Array.from(crypto.getRandomValues(new Uint8Array(8)),
  (b) => b.toString(16).padStart(2, "0")).join("");

const statusLine = document.getElementById("status");
const log = document.getElementById("log");
const input = document.getElementById("message");
const sendButton = document.getElementById("send");
document.getElementById("relay").textContent = relayUrl;

let relay;
let peer = null; // { id, connection, channel }
// Signaling steps are asynchronous; running them one after another keeps the
// order in which the relay delivered them (an offer before its candidates).
let steps = Promise.resolve();

function setStatus(state, text) {
  statusLine.dataset.state = state;
  statusLine.textContent = text;
  const open = state === "open";
  input.disabled = !open;
  sendButton.disabled = !open;
}

function show(text, mine) {
  const item = document.createElement("li");
  item.textContent = text;
  if (mine) item.className = "mine";
  log.append(item);
}

function signal(message) {
  if (relay.readyState === WebSocket.OPEN) relay.send(JSON.stringify({ ...message, from: me }));
}

function startPeer(id) {
  // No STUN or TURN server: host candidates are enough on one network.
  const connection = new RTCPeerConnection({ iceServers: [] });
  peer = { id, connection, channel: null };
  connection.onicecandidate = (event) => {
    if (event.candidate) signal({ type: "candidate", to: id, candidate: event.candidate.toJSON() });
  };
  connection.onconnectionstatechange = () => {
    if (connection.connectionState === "failed") endPeer("the connection to the other page failed");
  };
  connection.ondatachannel = (event) => useChannel(event.channel);
  return connection;
}

function useChannel(channel) {
  peer.channel = channel;
  channel.onopen = () => setStatus("open", "connected to the other page");
  channel.onmessage = (event) => show(`them: ${event.data}`, false);
  channel.onclose = () => endPeer("the other page left");
}

function endPeer(reason) {
  if (!peer) return;
  peer.connection.close();
  peer = null;
  setStatus("signaling", `${reason}; waiting for another page`);
}

async function handle(message) {
  if (message.from === me || (message.to && message.to !== me)) return;
  switch (message.type) {
    case "hello":
      if (peer) return;
      if (me < message.from) {
        const connection = startPeer(message.from);
        useChannel(connection.createDataChannel("chat"));
        await connection.setLocalDescription(await connection.createOffer());
        signal({ type: "offer", to: message.from, sdp: connection.localDescription.sdp });
      } else if (!message.to) {
        signal({ type: "hello", to: message.from }); // the other page offers
      }
      break;
    case "offer": {
      if (peer) return;
      const connection = startPeer(message.from);
      await connection.setRemoteDescription({ type: "offer", sdp: message.sdp });
      await connection.setLocalDescription(await connection.createAnswer());
      signal({ type: "answer", to: message.from, sdp: connection.localDescription.sdp });
      break;
    }
    case "answer":
      if (peer && peer.id === message.from) {
        await peer.connection.setRemoteDescription({ type: "answer", sdp: message.sdp });
      }
      break;
    case "candidate":
      if (peer && peer.id === message.from) await peer.connection.addIceCandidate(message.candidate);
      break;
    case "bye":
      if (peer && peer.id === message.from) endPeer("the other page left");
      break;
  }
}

function connect() {
  relay = new WebSocket(relayUrl);
  relay.onopen = () => {
    setStatus("signaling", "waiting for another page");
    signal({ type: "hello" });
  };
  relay.onmessage = (event) => {
    let message;
    try {
      message = JSON.parse(event.data);
    } catch {
      return;
    }
    steps = steps.then(() => handle(message)).catch((error) => show(`error: ${error.message}`, true));
  };
  relay.onclose = () => {
    if (!peer) setStatus("closed", "the relay closed the connection; reload to try again");
  };
}

document.getElementById("chat").addEventListener("submit", (event) => {
  event.preventDefault();
  const text = input.value.trim();
  if (!text || !peer || !peer.channel || peer.channel.readyState !== "open") return;
  peer.channel.send(text);
  show(`me: ${text}`, true);
  input.value = "";
});

addEventListener("pagehide", () => signal({ type: "bye" }));

connect();
