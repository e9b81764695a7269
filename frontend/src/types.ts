// Records exchanged with the native side. Field names are the wire names.

export interface ConfigGroup {
  id: string;
  name: string;
  parent?: string | null;
}

export interface ConfigConnection {
  id: string;
  name: string;
  host: string;
  port: number;
  user: string;
  securityType: string;
  groupId?: string | null;
  keyPath?: string | null;
  vaultId?: string | null;
  keepAliveIntervalMs?: number | null;
  maxKeepAliveCount?: number | null;
  readyTimeoutMs?: number | null;
  detectedOsCode?: string | null;
  connectionType?: string | null;
  s3Endpoint?: string | null;
  s3Region?: string | null;
  s3Subtype?: string | null;
  s3AccessKey?: string | null;
  s3Bucket?: string | null;
  ftpHost?: string | null;
  ftpPort?: number | null;
  ftpUser?: string | null;
  allowMcpHeadless?: boolean | null;
}

export interface Snippet {
  id: string;
  label: string;
  description?: string | null;
  tags: string[];
  command: string;
}

export interface KnownHost {
  host: string;
  port: number;
  fingerprint: string;
}

export interface AppShortcut {
  action: string;
  keys: string[];
}

export type TunnelKindName = "local" | "remote" | "dynamic";

export interface PortForwardConfig {
  id: string;
  label: string;
  description?: string | null;
  connectionId: string;
  kind: TunnelKindName;
  listenHost?: string | null;
  listenPort?: number | null;
  remoteHost?: string | null;
  remotePort?: number | null;
  enabled?: boolean | null;
}

export interface TerminalSettings {
  enableWebgl: boolean;
  localShell?: string | null;
  fontFamily?: string | null;
  fontSize?: number | null;
  cursorStyle?: string | null;
  scrollbackLines?: number | null;
  audibleBell?: boolean | null;
}

export interface AppearanceSettings {
  themeId?: string | null;
  theme?: string | null;
  colorScheme?: string | null;
  appZoomLevel?: number | null;
}

export interface ConnectionSettings {
  duplicateTabBehavior?: string | null;
  keepAliveIntervalMs: number;
  connectionTimeoutMs: number;
  autoReconnect: boolean;
  compression: boolean;
}

export interface GeneralSettings {
  startupView: string;
  confirmBeforeDisconnect: boolean;
  rememberVault: boolean;
  rememberVaultDuration?: number | null;
}

export interface VaultBlob {
  salt: string;
  nonce: string;
  ciphertext: string;
}

// The whole document; sections the page does not edit are carried through unchanged.
export interface VashelConfig {
  version: number;
  groups: ConfigGroup[];
  connections: ConfigConnection[];
  vault?: VaultBlob | null;
  knownHosts?: KnownHost[];
  shortcuts?: AppShortcut[];
  terminalSettings?: TerminalSettings;
  snippets?: Snippet[];
  appearanceSettings?: AppearanceSettings;
  portForwards?: PortForwardConfig[];
  connectionSettings?: ConnectionSettings;
  generalSettings?: GeneralSettings | null;
  [section: string]: unknown;
}

export interface ConfigLoadResult {
  config: VashelConfig;
  isFirstRun: boolean;
}

export interface VaultEntry {
  id: string;
  name: string;
  secret: string;
}

export interface VaultAutoUnlockResult {
  entries: VaultEntry[];
  isDefaultPassword: boolean;
  isRemembered: boolean;
}

export interface VaultUnlockResult {
  entries: VaultEntry[];
  isRemembered: boolean;
}

export interface ShellProfile {
  id: string;
  name: string;
  is_default: boolean;
}

export interface SshConnectionInput {
  name?: string | null;
  host: string;
  port: number;
  user: string;
  securityType: string;
  password?: string | null;
  keyPath?: string | null;
  keyValue?: string | null;
  vaultId?: string | null;
  keepAliveIntervalMs?: number | null;
  maxKeepAliveCount?: number | null;
  readyTimeoutMs?: number | null;
  compression?: boolean | null;
  allowMcpHeadless?: boolean | null;
}

export interface TerminalStatusEvent {
  status: string;
  message: string | null;
}

export interface FingerprintEvent {
  host: string;
  port: number;
  fingerprint: string;
  isChanged: boolean;
  // The host key's algorithm ("ssh-ed25519"), where the native side names it.
  keyType?: string | null;
}

export interface TunnelStatus {
  id: string;
  label: string;
  type: string;
  status: string;
  localHost: string;
  localPort: number;
  remoteHost: string;
  remotePort: number;
  via: string;
  error: string | null;
}

export interface SshKeygenResult {
  publicKey: string;
  privateKey: string;
}
