// What the engine's steps share: the status lines a run can end with.
#pragma once

// The player's disk refused a write: the log's line and the status line.
inline constexpr const char* kWriteFailed = "Failed to write file";
// A list that cannot be read, or a file that is not the one listed.
inline constexpr const char* kInvalidListStatus = "The server's file list is invalid";
inline constexpr const char* kInvalidFileStatus = "Downloaded file is not valid";
// The list's signature was refused, or never came.
inline constexpr const char* kNotSignedStatus = "The server's file list is not signed";
// The status of a run that a server's error answer ended: it was reached.
inline constexpr const char* kServerErrorStatus = "Update server error";
// Nothing is in flight: the run waits for the next attempt of a transfer.
inline constexpr const char* kWaitingStatus = "Waiting to retry...";
// The player paused the downloads.
inline constexpr const char* kPausedStatus = "Paused";
// A proxy stands between the launcher and the server and asks for a login
// that the launcher does not give: no fault of the server's.
inline constexpr const char* kProxyLoginStatus = "The proxy asks for a login";
