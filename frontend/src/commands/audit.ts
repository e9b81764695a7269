// The audit log and the account's device token.

import { invoke } from "../bridge";

export interface AuditEvent {
  ts: number;
  event: string;
  user: string;
  host: string;
  detail: string;
  sessionId?: string;
}

export const auditCommands = {
  // Newest first; without a limit the native side answers its default number of lines.
  read: (limit?: number) => invoke<AuditEvent[]>("audit_log_read", limit === undefined ? {} : { limit }),
  clear: () => invoke<void>("audit_log_clear"),
};

export const accountCommands = {
  readToken: () => invoke<string | null>("account_read_token"),
  writeToken: (token: string) => invoke<void>("account_write_token", { token }),
  deleteToken: () => invoke<void>("account_delete_token"),
  consoleUrl: () => invoke<string>("account_console_url"),
};
