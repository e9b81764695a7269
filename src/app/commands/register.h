// Registration of command bodies, one function per group. Each replaces the not-yet-available
// bodies of its commands in the table; called once, when the table is first built.
#pragma once

namespace vashel {

// A forward declaration is enough because the table is passed on by reference only. Files that set
// bodies include app/dispatcher.h for the full class.
class CommandTable;

// Each group is defined in a source file of its own, as register_notes_commands is in
// notes_commands.cpp. A group that is declared and called below but defined nowhere fails at link
// time.
void register_desktop_commands(CommandTable& table);
void register_terminal_commands(CommandTable& table);
void register_ssh_key_commands(CommandTable& table);
void register_mcp_commands(CommandTable& table);
void register_theme_commands(CommandTable& table);
void register_config_commands(CommandTable& table);
void register_vault_commands(CommandTable& table);
void register_audit_account_commands(CommandTable& table);
void register_local_file_commands(CommandTable& table);
void register_transfer_queue_commands(CommandTable& table);
void register_sftp_commands(CommandTable& table);
void register_ftp_commands(CommandTable& table);
void register_tunnel_commands(CommandTable& table);
void register_transfer_async_commands(CommandTable& table);
void register_s3_commands(CommandTable& table);
void register_git_commands(CommandTable& table);
void register_db_commands(CommandTable& table);
void register_notes_commands(CommandTable& table);
void register_search_commands(CommandTable& table);
void register_watch_commands(CommandTable& table);

// Runs each group once on the same table. A new group needs its declaration above and its call
// here; with the call left out the program still builds, but the commands of that group keep
// answering that they are not yet available. The function is inline because its body stands in a
// header that several sources include.
inline void register_all_commands(CommandTable& table) {
    register_desktop_commands(table);
    register_terminal_commands(table);
    register_ssh_key_commands(table);
    register_mcp_commands(table);
    register_theme_commands(table);
    register_config_commands(table);
    register_vault_commands(table);
    register_audit_account_commands(table);
    register_local_file_commands(table);
    register_transfer_queue_commands(table);
    register_sftp_commands(table);
    register_ftp_commands(table);
    register_tunnel_commands(table);
    register_transfer_async_commands(table);
    register_s3_commands(table);
    register_git_commands(table);
    register_db_commands(table);
    register_notes_commands(table);
    register_search_commands(table);
    register_watch_commands(table);
}

}  // namespace vashel
