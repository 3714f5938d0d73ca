// The tray app's own words, shared by the window, the tray menu and their tests.
#pragma once

namespace ravelind::texts {

// Holds the fixed English wording as constants, so the window and the tray menu show the same
// words where both need them, as with the app title and the sync action.
inline constexpr const char* kAppTitle = "Ravelind Collector";
// The escape is an ellipsis; QString reads a const char* as UTF-8.
inline constexpr const char* kLoading = "Getting your pairing code\u2026";
inline constexpr const char* kConnectTitle = "Connect your iPhone";
inline constexpr const char* kScanHint = "Open Ravelind on your iPhone and choose Scan QR Code.";
inline constexpr const char* kQrLabel = "Pairing QR code";
inline constexpr const char* kSameAccount = "Use the same iCloud account on both devices.";
inline constexpr const char* kConnected = "iPhone connected";
inline constexpr const char* kSyncPaused = "Sync paused";
// This label and the next name what a press will do, not the current state: "Stop Syncing" shows
// while the sync runs.
inline constexpr const char* kStopSyncing = "Stop Syncing";
inline constexpr const char* kStartSyncing = "Start Syncing";
inline constexpr const char* kKeepsSyncing = "Collector keeps syncing from the system tray when you close this window.";
inline constexpr const char* kConnectAnother = "Connect Another iPhone";
inline constexpr const char* kFailedTitle = "Couldn\u2019t connect";
inline constexpr const char* kTryAgain = "Try Again";
inline constexpr const char* kOpenWindow = "Open Ravelind Collector";
inline constexpr const char* kStartAtLogin = "Start at Login";
inline constexpr const char* kQuit = "Quit Ravelind Collector";

}  // namespace ravelind::texts
