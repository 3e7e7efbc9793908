// Moving a settings archive for the export and import commands: through a
// running daemon (the descriptor goes with the request) or, without one,
// through the request handlers inside this process.
#pragma once

class SLoopSocket;
class TextCommand;

// 0 or 1; 69 (exit) when the configuration engine cannot be opened.
int settings_export_local(TextCommand *command, int fd);
int settings_import_local(TextCommand *command, int fd);
// 0, the transport's code, or a value whose low 16 bits are 1 when the
// daemon reported an error (its text is written as an error line).
int settings_export_remote(TextCommand *command, SLoopSocket *connection, int fd);
int settings_import_remote(TextCommand *command, SLoopSocket *connection, int fd);
