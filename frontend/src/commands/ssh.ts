// SSH host-key trust and key tools.

import { invoke } from "../bridge";
import type { SshKeygenResult, VashelConfig } from "../types";

export interface FingerprintAnswer {
  sessionId: string;
  accepted: boolean;
  host: string;
  port: number;
  fingerprint: string;
}

export interface KeygenArgs {
  keyType: string;
  bits: number;
  passphrase: string | null;
  comment: string | null;
}

export const sshCommands = {
  acceptFingerprint: (answer: FingerprintAnswer) => invoke<void>("ssh_accept_fingerprint", { ...answer }),
  // Answers the document with the key removed from the trusted hosts.
  removeKnownHost: (host: string, port: number) => invoke<VashelConfig>("ssh_remove_known_host", { host, port }),
  generateKeypair: (args: KeygenArgs) => invoke<SshKeygenResult>("ssh_generate_keypair", { ...args }),
  derivePublicKey: (privateKey: string, passphrase: string | null) =>
    invoke<string>("ssh_derive_public_key", { privateKey, passphrase }),
};
