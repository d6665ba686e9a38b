#pragma once

#include <array>
#include <string_view>

// Texts and quirks that people and their scripts see, held to the byte by the
// black-box tests. Several read like slips; every one is kept on purpose, so
// none may be tidied, reworded or "fixed". New texts of the relay's own do
// not belong here, only these.
namespace halvetra::kept {

// Kept: the first line of every run but --version's, one word in camel case.
inline constexpr std::string_view kBanner = "launchHalvetra";
// Kept: what a failed run writes last, with the blank before the colon.
inline constexpr std::string_view kErrorLinePrefix = "error main : ";
// Kept: the whole output of boot.
inline constexpr std::string_view kBootOutput = "Done.\n";
// Kept: the start notice, before the address.
inline constexpr std::string_view kServerStarting = "Server starting on ";
// Kept: a stop whose listener would not close in time, before the error.
inline constexpr std::string_view kCouldNotStopServer = "Could not stop HTTP server: ";

// Kept: the warning for a working directory inside the build folder, "scheme"
// and all, before the directory.
inline constexpr std::string_view kBuildFolderWarning =
    "No custom working directory set for this scheme, using ";

// Kept: leading word pairs whose first word starts with one of these are a
// launcher's, dropped before the command line is read.
inline constexpr std::array<std::string_view, 2> kLauncherPairPrefixes = {"-Apple", "-NS"};

// Kept: the help of the commands and of serve's options, word for word.
inline constexpr std::string_view kServeHelp = "Begins serving the app over HTTP.";
inline constexpr std::string_view kRoutesHelp = "Displays all registered routes.";
inline constexpr std::string_view kBootHelp = "Boots the application's providers.";
inline constexpr std::string_view kHostnameHelp = "Set the hostname the server will run on.";
inline constexpr std::string_view kPortHelp = "Set the port the server will run on.";
inline constexpr std::string_view kBindHelp = "Convenience for setting hostname and port together.";
inline constexpr std::string_view kUnixSocketHelp =
    "Set the path for the unix domain socket file the server will bind to.";

// Kept: the words of the help layout. Every option in a usage line ends with
// kUsageOptionEnd, the last one too, so the line ends in a blank.
inline constexpr std::string_view kUsage = "Usage: ";
inline constexpr std::string_view kCommandPlaceholder = " <command>";
inline constexpr std::string_view kCommandsTitle = "Commands:";
inline constexpr std::string_view kOptionsTitle = "Options:";
inline constexpr std::string_view kFlagsTitle = "Flags:";
inline constexpr std::string_view kUsageOptionEnd = "] ";
inline constexpr std::string_view kMoreHelpBefore = "Use `";
inline constexpr std::string_view kMoreHelpAfter =
    " <command> [--help,-h]` for more information on a command.";

// Kept: the command line's errors. A bad value names the type "Int" for any
// number, the bind value's port included; "String" only for an empty path.
inline constexpr std::string_view kUnrecognisedInput = "unknownInput: Input not recognized: ";
inline constexpr std::string_view kInvalidOptionBefore = "Could not convert option for `";
inline constexpr std::string_view kInvalidOptionAfter = "` to ";
inline constexpr std::string_view kIntType = "Int";
inline constexpr std::string_view kStringType = "String";
inline constexpr std::string_view kIncompatibleFlags = "incompatibleFlags";
inline constexpr std::string_view kUnknownCommandBefore = "Unknown command `";
inline constexpr std::string_view kUnknownCommandAfter = "`";
inline constexpr std::string_view kSuggestionsTitle = "\n\nDid you mean this?\n";
inline constexpr std::string_view kSuggestionBefore = "\n\t";

// Kept: the relay's trace lines, bare, in capitals where they are.
inline constexpr std::string_view kConnectedTrace = "websocket connected";
inline constexpr std::string_view kTypeTrace = "TYPE ";
inline constexpr std::string_view kSendTrace = "SEND TO SOCKET";

// Kept: how a status error reads in the log, "StatusError.<code>: <reason>",
// and the start of every error response's body, {"error":true,"reason":...}.
inline constexpr std::string_view kStatusErrorPrefix = "StatusError.";
inline constexpr std::string_view kErrorBodyStart = R"({"error":true,"reason":)";

// Kept: the HTTP connection's debug and trace lines, wording, case and
// final stops as they are: "in-flight" hyphenated, "server error" for a
// request that does not parse.
inline constexpr std::string_view kUnparsedRequest = "Unhandled HTTP server error: ";
inline constexpr std::string_view kRequestTimedOut =
    "Closing HTTP connection that sent no whole request in time";
inline constexpr std::string_view kIdleClosedOnStop =
    "Closing keep-alive HTTP connection since server is going away";
inline constexpr std::string_view kRequestInFlight = "A request is currently in-flight";
inline constexpr std::string_view kNoMoreKeepAlive = "HTTP handler will no longer respect keep-alive";
inline constexpr std::string_view kInFlightDone = "In-flight request has completed";
inline constexpr std::string_view kDecodedPart = "Decoded HTTP part: ";
inline constexpr std::string_view kDrainingBody = "Response already sent, draining unhandled request stream.";
inline constexpr std::string_view kServerErrorReason = "Something went wrong.";

}  // namespace halvetra::kept
