// Records of the database client as the native side sends and reads them.

export type DbDriverName = "postgres" | "mysql" | "sqlite";

// A saved connection (the configuration's dbConnections); the password lives in the vault.
export interface ConfigDbConnection {
  id: string;
  name: string;
  driver: DbDriverName | string;
  host: string;
  port: number;
  user: string;
  database?: string | null;
  ssl?: string | null;
  vaultId?: string | null;
  password?: string | null;
}

export interface DbConnectionInput {
  id: string;
  name: string;
  driver: string;
  host: string;
  port: number;
  user: string;
  database?: string;
  ssl?: string;
  vaultId?: string;
  password?: string;
}

export interface DbConnectionMeta {
  id: string;
  name: string;
  driver: string;
  host: string;
  port: number;
  user: string;
  database: string | null;
  connected: boolean;
}

export interface DbNamed {
  name: string;
}

export interface DbObject {
  name: string;
  schema: string;
  objectType: string;
}

export interface DbColumnInfo {
  name: string;
  dataType: string;
  nullable: boolean;
  isPrimaryKey: boolean;
  ordinal: number;
  hasDefault: boolean;
  defaultValue: string | null;
  fkTable: string | null;
  fkColumn: string | null;
  fkSchema: string | null;
}

export type DbValue = null | boolean | number | string | DbValue[] | { [k: string]: DbValue };
export type DbRow = Record<string, DbValue>;

export interface DbQueryResult {
  columns: Array<{ name: string; dataType: string }>;
  rows: DbRow[];
  totalCount: number | null;
  executionTimeMs: number;
  executedSql: string;
}

export interface DbUpdatePayload {
  database: string;
  schema: string;
  table: string;
  primaryKey: string[];
  values: DbRow;
}

export interface DbInsertPayload {
  database: string;
  schema: string;
  table: string;
  row: DbRow;
}

export interface DbDeletePayload {
  database: string;
  schema: string;
  table: string;
  ids: DbRow;
}
