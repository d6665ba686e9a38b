#include "app/RunRelay.h"

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>

#include "advertise/Advertisement.h"
#include "advertise/MachineName.h"
#include "app/MetricsServer.h"
#include "app/RelayConfig.h"
#include "app/RelaySettings.h"
#include "app/Runtime.h"
#include "app/WorkingDirectory.h"
#include "backplane/Backplane.h"
#include "backplane/Envelope.h"
#include "backplane/RemoteRelays.h"
#include "cli/CommandLine.h"
#include "cli/EnvFile.h"
#include "cli/HelpOutput.h"
#include "cli/RunEnvironment.h"
#include "http/Origin.h"
#include "http/RouteTable.h"
#include "http/StatusError.h"
#include "log/ConsoleLogSink.h"
#include "log/ErrorReport.h"
#include "metrics/Counters.h"
#include "metrics/RelayMetrics.h"
#include "net/ListenerConfig.h"
#include "process/MemoryTrim.h"
#include "process/OpenFileLimit.h"
#include "relay/PeerId.h"
#include "relay/Relay.h"
#include "relay/RoomName.h"
#include "text/ControlCharacters.h"
#include "text/KeptTexts.h"
#include "token/TokenSettings.h"
#include "token/TokenVerifier.h"
#include "websocket/WebSocketRoute.h"

namespace halvetra {

namespace {

void advertiseRelay(const std::string& machineName) {
  advertiseService({machineName, std::string(RelayConfig::kAdvertisedServiceType),
                    std::string(RelayConfig::kAdvertisedDomain), RelayConfig::kAdvertisedPort});
}

double secondsSinceEpoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The one route: WebSocket at the root, every member of relay. The checks go
// in this order, each after the handshake's own: with an allowlist, a
// handshake from an origin not on it is refused with 403; with rooms, a
// malformed room name with 400 (without, every peer is in the default room);
// with tokens, a handshake without a token that admits it with 401. What they
// found (the room, the token's user) goes with the admission.
RouteTable relayRoutes(std::shared_ptr<Relay> relay, std::optional<OriginAllowlist> allowedOrigins,
                       bool rooms, std::shared_ptr<const TokenVerifier> tokens) {
  RouteTable routes;
  registerWebSocketRoute(
      routes,
      {{""},
       {RelayConfig::kMaxFrameSize, RelayConfig::kMaxMessageSize, RelayConfig::kMaxQueuedBytes},
       [relay, origins = std::move(allowedOrigins), rooms,
        tokens = std::move(tokens)](const HttpRequest& request) -> UpgradeDecision {
         if (origins && !origins->admitsRequest(request.headers)) return forbiddenError();
         std::string room;
         if (rooms) {
           auto asked = requestedRoom(request.target);
           if (!asked.ok()) return asked.error();
           room = *std::move(asked);
         }
         std::optional<std::string> user;
         if (tokens) {
           auto checked =
               tokens->check(request, rooms ? std::optional<std::string>(room) : std::nullopt,
                             secondsSinceEpoch());
           if (!checked.ok()) {
             // The reason only: the token itself never reaches the output.
             log(request.logger, LogLevel::Info,
                 "Token refused: " + std::string(refusalText(checked.error())));
             return unauthorizedError();
           }
           user = *std::move(checked);
         }
         return UpgradeAdmission{{},  // no headers of ours
                                 [relay, room = std::move(room), user = std::move(user)](
                                     const std::shared_ptr<WebSocketSession>& session) {
                                   relay->admit(session, room, user);
                                 }};
       }});
  return routes;
}

std::vector<RouteRow> routeRows(const RouteTable& routes) {
  std::vector<RouteRow> rows;
  for (const Route& route : routes.routes()) rows.push_back({route.method, routePath(route.path)});
  return rows;
}

// Where serve was asked to listen; nothing means the configured address.
std::optional<ListenAddress> requestedAddress(const Serve& serve) {
  if (serve.unixSocket) return UnixSocketPath{*serve.unixSocket};
  if (serve.host || serve.port) return HostAndPort{serve.host, serve.port};
  return std::nullopt;
}

// Serves until a stop signal, then takes everything down in order. A
// backplane starts once the relay listens and stops before anything else:
// the relay's members hear nothing of each other going at a stop, and the
// other relays hear its bye before the sessions close.
Expected<void> serveUntilStopped(const Serve& serve, RelaySettings& settings,
                                 const RouteTable& routes, const LeveledLogger& logger,
                                 MoreMetricFamilies moreMetrics, Relay& relay, Backplane* backplane,
                                 std::function<void()> reload) {
  ListenerConfig config;
  config.address = HostAndPort{std::string(RelayConfig::kListenHost), RelayConfig::kListenPort};
  config.tls = std::move(settings.tls);
  Runtime runtime(
      routes, config, logger, std::move(settings.metricsAddress), std::move(moreMetrics),
      std::move(reload), [&relay] { relay.stopPresence(); }, std::move(settings.serviceManager));
  Expected<void> served = runtime.serve(requestedAddress(serve));
  if (!served.ok()) {
    reportError(logger, served.error());
  } else {
    if (backplane) backplane->start();
    runtime.waitForStop();
  }
  relay.stopPresence();
  if (backplane) backplane->stop();
  runtime.shutdown();
  return served;
}

// The relay's side of presence on the channel: records about the other
// relays' peers, with ids the record checked already.
static_assert(kRecordPeerIdLength == kPeerIdLength, "records carry the relay's peer ids");

RemotePresence remotePresence(const std::shared_ptr<Relay>& relay) {
  RemotePresence presence;
  presence.joined = [relay](std::string_view instance, const ChannelPeer& peer) {
    if (auto id = PeerId::parse(peer.id)) relay->remoteJoined(instance, peer.room, *id, peer.user);
  };
  presence.left = [relay](std::string_view instance, std::string_view room, std::string_view id) {
    if (auto peer = PeerId::parse(id)) relay->remoteLeft(instance, room, *peer);
  };
  presence.gone = [relay](std::string_view instance) { relay->remoteInstanceGone(instance); };
  presence.snapshot = [relay](std::string_view instance, std::span<const KnownPeer> peers) {
    std::vector<RoomMember> list;
    list.reserve(peers.size());
    for (const KnownPeer& peer : peers) {
      if (auto id = PeerId::parse(peer.id)) list.push_back({peer.room, *id, peer.user});
    }
    relay->remoteSnapshot(instance, list);
  };
  presence.message = [relay](std::string_view instance, std::string_view room,
                             std::string_view from, std::optional<std::string_view> to,
                             std::string_view payload) {
    auto sender = PeerId::parse(from);
    std::optional<PeerId> target = to ? PeerId::parse(*to) : std::nullopt;
    return sender && (!to || target) &&
           relay->deliverFromRemote(instance, room, *sender, target, payload);
  };
  presence.localPeers = [relay] {
    std::vector<KnownPeer> peers;
    for (RoomMember& peer : relay->localMembers()) {
      peers.push_back({std::move(peer.room), std::string(peer.id.text()), std::move(peer.user)});
    }
    return peers;
  };
  return presence;
}

// The backplane that joins relay to the others, speaking presence with peer ids.
std::unique_ptr<Backplane> joinRelays(BackplaneSettings settings,
                                      const std::shared_ptr<Relay>& relay, bool peerIds,
                                      const LeveledLogger& logger) {
  if (!peerIds) {
    auto backplane = std::make_unique<Backplane>(
        std::move(settings),
        [relay](std::string_view room, std::string_view payload) {
          return relay->deliver(room, payload);
        },
        logger);
    relay->setPublisher([plane = backplane.get()](std::string_view room, std::string_view text) {
      plane->publish(room, text);
    });
    return backplane;
  }
  auto backplane = std::make_unique<Backplane>(std::move(settings), remotePresence(relay), logger);
  Backplane* plane = backplane.get();
  relay->setPresencePublisher({
      [plane](std::string_view room, const PeerId& id, std::optional<std::string_view> user) {
        plane->publishJoined(room, id.text(), user);
      },
      [plane](std::string_view room, const PeerId& id) { plane->publishLeft(room, id.text()); },
      [plane](std::string_view room, const PeerId& from, std::optional<PeerId> to,
              std::string_view payload) {
        plane->publishMessage(room, from.text(),
                              to ? std::optional<std::string_view>(to->text()) : std::nullopt,
                              payload);
      },
  });
  return backplane;
}

// The relay those settings ask for, joined to the other relays when there is
// a backplane, served until stopped.
Expected<void> serveRelay(const Serve& serve, RelaySettings settings, const LeveledLogger& logger) {
  auto relay = std::make_shared<Relay>(RelayConfig::kKeepAliveInterval,
                                       settings.peerIds ? PeerIds::On : PeerIds::Off);
  std::unique_ptr<Backplane> backplane;
  if (settings.backplane) {
    backplane = joinRelays(*std::move(settings.backplane), relay, settings.peerIds, logger);
  }
  MoreMetricFamilies moreMetrics = [relay, rooms = settings.rooms, peerIds = settings.peerIds,
                                    withTokens = !!settings.tokens, plane = backplane.get()] {
    std::vector<MetricFamily> families;
    if (withTokens) families = tokenMetricFamilies(counterTotals());
    if (peerIds) {
      appendFamilies(families, peerIdMetricFamilies(counterTotals()));
      appendFamilies(families, remotePeerMetricFamilies(plane ? plane->remotePeers() : 0));
    }
    if (rooms) appendFamilies(families, roomMetricFamilies(relay->roomSizes()));
    if (plane) {
      appendFamilies(families, backplaneMetricFamilies(counterTotals(), backplaneConnected()));
    }
    return families;
  };
  // With tokens, SIGHUP reads the key again, TLS or not.
  std::function<void()> reload;
  if (settings.tokens) {
    reload = [tokens = settings.tokens, logger] { reloadTokenKey(*tokens, logger); };
  }
  RouteTable routes =
      relayRoutes(relay, std::move(settings.allowedOrigins), settings.rooms, settings.tokens);
  return serveUntilStopped(serve, settings, routes, logger, std::move(moreMetrics), *relay,
                           backplane.get(), std::move(reload));
}

// Does what the command line asked for. An error is reported here and returned.
Expected<void> dispatch(const Expected<Invocation>& parsed, const LeveledLogger& logger) {
  if (!parsed.ok()) {
    reportError(logger, parsed.error());
    return parsed.error();
  }
  const Invocation& invocation = *parsed;
  if (const auto* serve = std::get_if<Serve>(&invocation)) {
    // Only serve reads the variables, so help and the route table work whatever they hold.
    auto settings = relaySettingsFromEnvironment(logger);
    if (!settings.ok()) {
      reportError(logger, settings.error());
      return settings.error();
    }
    return serveRelay(*serve, *std::move(settings), logger);
  }
  if (const auto* text = std::get_if<ShowText>(&invocation)) {
    writeOutput(text->text);
  } else if (std::holds_alternative<ShowRoutes>(invocation)) {
    writeOutput(routeTableText(routeRows(relayRoutes(
        std::make_shared<Relay>(RelayConfig::kKeepAliveInterval), std::nullopt, false, nullptr))));
  } else {
    writeOutput(kept::kBootOutput);
  }
  return {};
}

}  // namespace

int runRelay(const std::vector<std::string>& arguments) {
  // Only in first place, and before anything that shows or announces a relay.
  if (arguments.size() > 1 && arguments[1] == "--version") {
    writeOutput("halvetra " HALVETRA_VERSION "\n");
    return 0;
  }
  // A peer or reader that goes away must cost a failed write, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();
  keepLargeBlocksApart();

  writeTraceLine(kept::kBanner);
  std::string machineName = localMachineName();
  writeTraceLine(escapeControlCharacters(machineName));

  RunEnvironment environment = detectEnvironment(arguments);
  LeveledLogger logger = makeLogger(std::string(kApplicationLabel));
  warnIfStartedInBuildFolder();
  loadEnvironmentFiles(environment, logger);
  // Only now: the advertising thread reads the environment (libdbus looks up
  // the bus address), and setenv under a concurrent getenv is undefined.
  advertiseRelay(machineName);

  Expected<void> done = dispatch(parseCommandLine(environment), logger);
  if (!done.ok()) {
    // A failed run's last word, and no relay runs to be held up: written
    // whole before the exit, like command output.
    writeOutput(std::string(kept::kErrorLinePrefix) +
                errorReport(done.error(), LogLevel::Info).text + "\n");
  }
  stopAdvertising();
  // Whatever waits gets its chance, but a reader that stopped reading must
  // not keep the process from ending.
  ConsoleLogSink::standardOutput().drain(RelayConfig::kExitDrainLimit);
  // A failed run must not look like success to whoever started the relay.
  return done.ok() ? 0 : 1;
}

}  // namespace halvetra
