// Saved port forwards started and stopped by id, and their status events.

import { invoke, listenAll, type Unlisten } from "../bridge";
import type { TunnelStatus } from "../types";

export const tunnelCommands = {
  // A password given here is used for this start only.
  start: (id: string, password?: string) =>
    invoke<void>("tunnel_start", password === undefined ? { id } : { id, password }),
  stop: (id: string) => invoke<void>("tunnel_stop", { id }),
  list: () => invoke<TunnelStatus[]>("tunnel_list"),
  startAllEnabled: () => invoke<void>("tunnel_start_all_enabled"),
  listenStatus: (ids: string[], onStatus: (id: string, s: TunnelStatus) => void): Promise<Unlisten> =>
    listenAll(ids.map((id) => [`tunnel-status:${id}`, (s: TunnelStatus) => onStatus(id, s)])),
};
