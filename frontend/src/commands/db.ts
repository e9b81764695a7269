// The database client: connections, catalog listings, table pages, free queries and row edits.

import { invoke } from "../bridge";
import type {
  DbColumnInfo,
  DbConnectionInput,
  DbConnectionMeta,
  DbDeletePayload,
  DbInsertPayload,
  DbNamed,
  DbObject,
  DbQueryResult,
  DbUpdatePayload,
} from "../db/types";

export interface DbTablePageQuery {
  configId: string;
  database: string;
  schema: string;
  table: string;
  filter?: string;
  orderBy?: string;
  limit?: number;
  offset?: number;
}

export const dbCommands = {
  // A present vaultId names the password kept in the vault; a typed one is used otherwise.
  testConnection: (c: DbConnectionInput) => invoke<string>("db_test_connection", { ...c }),
  connect: (c: DbConnectionInput) => invoke<DbConnectionMeta>("db_connect", { ...c }),
  disconnect: (configId: string) => invoke<void>("db_disconnect", { configId }),
  listDatabases: (configId: string, database?: string) =>
    invoke<DbNamed[]>("db_list_databases", database === undefined ? { configId } : { configId, database }),
  listSchemas: (configId: string, database: string) => invoke<DbNamed[]>("db_list_schemas", { configId, database }),
  listObjects: (configId: string, database: string, schema: string) =>
    invoke<DbObject[]>("db_list_objects", { configId, database, schema }),
  tableColumns: (configId: string, database: string, schema: string, table: string) =>
    invoke<DbColumnInfo[]>("db_get_table_columns", { configId, database, schema, table }),
  queryTable: (q: DbTablePageQuery) => {
    const args: Record<string, unknown> = { configId: q.configId, database: q.database, schema: q.schema, table: q.table };
    if (q.filter !== undefined && q.filter.trim() !== "") args.filter = q.filter;
    if (q.orderBy !== undefined && q.orderBy !== "") args.orderBy = q.orderBy;
    if (q.limit !== undefined) args.limit = q.limit;
    if (q.offset !== undefined) args.offset = q.offset;
    return invoke<DbQueryResult>("db_query_table", args);
  },
  // allowDdl confirms a statement the native guard called destructive.
  executeQuery: (configId: string, database: string, sql: string, allowDdl?: boolean) =>
    invoke<DbQueryResult>(
      "db_execute_query",
      allowDdl === undefined ? { configId, database, sql } : { configId, database, sql, allowDdl },
    ),
  updateRow: (configId: string, payload: DbUpdatePayload) => invoke<string>("db_update_row", { configId, payload }),
  insertRow: (configId: string, payload: DbInsertPayload) => invoke<string>("db_insert_row", { configId, payload }),
  deleteRows: (configId: string, payload: DbDeletePayload) => invoke<string>("db_delete_rows", { configId, payload }),
  // One transaction: every change or none.
  batchSave: (
    configId: string,
    database: string,
    batch: { updates: DbUpdatePayload[]; inserts: DbInsertPayload[]; deletes: DbDeletePayload[] },
  ) => invoke<string>("db_batch_save", { configId, database, ...batch }),
};
