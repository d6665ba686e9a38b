// Two peers meet through a Halvetra relay and chat over an RTCDataChannel.
//
// Without peer ids, the relay forwards every JSON object with a string "type"
// to every other peer, so each message carries its sender ("from") and, once
// a peer is chosen, its receiver ("to"); a page ignores what is meant for
// someone else:
//
//   hello      a page has joined; the one with the smaller id makes the offer
//   offer      { sdp }             answer  { sdp }
//   candidate  { candidate }       bye     the page is going away
//
// With ?ids=on, for a relay with peer ids on, "from" and "to" are the relay's:
// it names every peer and delivers a message with "to" to that peer only. A
// page's welcome lists the peers already there, and it says hello to each of
// them; a page that is free answers a hello with its offer, and one that is
// taken answers an offer with bye. When a peer leaves, for whatever reason,
// the relay says so (peer-left), so no page waits on one that crashed.
//
// The relay address comes from ?relay=ws://host:port/ and defaults to this
// page's host on port 29200, over wss:// when the page came over https. With
// ?room=NAME the page meets only the pages of that room, on a relay that has
// rooms on, and ?access_token=TOKEN is passed on, for a relay with tokens on.
"use strict";

// An https page may not open ws:// (mixed content), so the default follows the page.
function defaultRelayUrl() {
  const scheme = location.protocol === "https:" ? "wss" : "ws";
  return `${scheme}://${location.hostname || "localhost"}:29200/`;
}

// encodeURIComponent, not URLSearchParams, which would write a blank as "+":
// the relay reads a plus as a plus.
function withParameter(url, name, value) {
  if (!value) return url;
  const address = new URL(url);
  address.search = (address.search ? address.search + "&" : "?") + name + "=" + encodeURIComponent(value);
  return address.toString();
}

const params = new URLSearchParams(location.search);
const ids = params.get("ids") === "on";
const relayUrl = withParameter(params.get("relay") || defaultRelayUrl(), "room", params.get("room"));
// Only told apart, never trusted: getRandomValues also works on plain http pages.
// With peer ids, the relay's welcome gives it instead.
let me = ids ? null : Array.from(crypto.getRandomValues(new Uint8Array(8)),
  (b) => b.toString(16).padStart(2, "0")).join("");

const statusLine = document.getElementById("status");
const log = document.getElementById("log");
const input = document.getElementById("message");
const sendButton = document.getElementById("send");
// The token is for the relay, not for the screen.
document.getElementById("relay").textContent = relayUrl;

let client;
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
  if (!ids) return client.send({ ...message, from: me });
  const { to, ...rest } = message;
  return to ? client.sendTo(to, rest) : client.send(rest);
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

async function offer(id) {
  const connection = startPeer(id);
  useChannel(connection.createDataChannel("chat"));
  await connection.setLocalDescription(await connection.createOffer());
  signal({ type: "offer", to: id, sdp: connection.localDescription.sdp });
}

async function handle(message) {
  if (message.from === me || (message.to && message.to !== me)) return;
  switch (message.type) {
    case "hello":
      if (peer) return;
      // With peer ids, only a newcomer says hello, so the one that hears it offers.
      if (ids || me < message.from) {
        await offer(message.from);
      } else if (!message.to) {
        signal({ type: "hello", to: message.from }); // the other page offers
      }
      break;
    case "offer": {
      if (peer) {
        if (ids) signal({ type: "bye", to: message.from }); // taken: the other page may look on
        return;
      }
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

// Each event takes its turn after the signaling steps before it.
function inTurn(step) {
  steps = steps.then(step).catch((error) => show(`error: ${error.message}`, true));
}

function connect({ HalvetraClient }) {
  client = new HalvetraClient(withParameter(relayUrl, "access_token", params.get("access_token")), { ids });
  client.on("open", () => {
    if (!peer) setStatus("signaling", "waiting for another page");
    if (!ids) signal({ type: "hello" });
  });
  client.on("welcome", (welcome) => inTurn(() => {
    me = welcome.id;
    for (const other of welcome.peers) signal({ type: "hello", to: other.id });
  }));
  client.on("peer-left", (gone) => inTurn(() => {
    if (peer && peer.id === gone.id) endPeer("the other page left");
  }));
  client.on("message", (message) => inTurn(() => handle(message)));
  client.on("close", ({ retryIn }) => {
    if (!peer) setStatus("closed", `lost the relay; trying again in ${Math.ceil(retryIn / 1000)} s`);
  });
}

document.getElementById("chat").addEventListener("submit", (event) => {
  event.preventDefault();
  const text = input.value.trim();
  if (!text || !peer || !peer.channel || peer.channel.readyState !== "open") return;
  peer.channel.send(text);
  show(`me: ${text}`, true);
  input.value = "";
});

// With peer ids, the relay tells the others itself.
addEventListener("pagehide", () => {
  if (!ids && client) signal({ type: "bye" });
});

import("./halvetra-client.js").then(connect, (error) => setStatus("closed", `could not load the client: ${error.message}`));
