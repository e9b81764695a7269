/*
 * Binds the database commands to the functions of db/db.h. A body reads its arguments by name,
 * leaves at the first one that is absent or of the wrong type, and then makes one call into the
 * database layer. Most answer a JSON value; the two that return rows answer a ReplyValue, which
 * can also carry finished reply text. The bodies keep no state of their own: the configId argument
 * is what ties a later command to an earlier db_connect.
 */
#include "app/commands/register.h"
#include "app/dispatcher.h"
#include "db/db.h"

namespace vashel {

namespace {

// Shared by db_test_connection and db_connect, so both take the same arguments. They are read in
// this order, and the first bad one decides the error. The port has to fit 16 bits, 0 to 65535;
// the four optional ones may be left out.
Expected<db::DbConnectionInput> connection_args(const CommandArgs& args) {
    db::DbConnectionInput in;
    VASHEL_ASSIGN_OR_RETURN(in.id, args.text("id"));
    VASHEL_ASSIGN_OR_RETURN(in.name, args.text("name"));
    VASHEL_ASSIGN_OR_RETURN(in.driver, args.text("driver"));
    VASHEL_ASSIGN_OR_RETURN(in.host, args.text("host"));
    VASHEL_ASSIGN_OR_RETURN(in.port, args.u16("port"));
    VASHEL_ASSIGN_OR_RETURN(in.user, args.text("user"));
    VASHEL_ASSIGN_OR_RETURN(in.database, args.opt_text("database"));
    VASHEL_ASSIGN_OR_RETURN(in.ssl, args.opt_text("ssl"));
    VASHEL_ASSIGN_OR_RETURN(in.vault_id, args.opt_text("vaultId"));
    VASHEL_ASSIGN_OR_RETURN(in.password, args.opt_text("password"));
    return in;
}

// Turns a function's text answer into a JSON string and passes an error on unchanged.
Expected<Json> text_answer(Expected<std::string> answer) {
    if (!answer.has_value()) return unexpected(std::move(answer).error());
    return Json(std::move(answer).value());
}

}  // namespace

void register_db_commands(CommandTable& table) {
    table.set_body("db_test_connection", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto in, connection_args(args));
        return text_answer(db_test_connection(std::move(in)));
    });
    table.set_body("db_connect", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto in, connection_args(args));
        // The answer is already JSON, so it needs no text_answer.
        return db_connect(std::move(in));
    });
    table.set_body("db_disconnect", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto id, args.text("configId"));
        // Success is answered with null, as there is nothing to report.
        VASHEL_TRY(db_disconnect(id));
        return Json();
    });
    table.set_body("db_list_databases", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto id, args.text("configId"));
        // May be absent. When it is given, the listing can be answered for an id that has no
        // connection.
        VASHEL_ASSIGN_OR_RETURN(auto database, args.opt_text("database"));
        return db_list_databases(id, database);
    });
    table.set_body("db_list_schemas", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto id, args.text("configId"));
        VASHEL_ASSIGN_OR_RETURN(auto database, args.text("database"));
        return db_list_schemas(id, database);
    });
    table.set_body("db_list_objects", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto id, args.text("configId"));
        VASHEL_ASSIGN_OR_RETURN(auto database, args.text("database"));
        VASHEL_ASSIGN_OR_RETURN(auto schema, args.text("schema"));
        return db_list_objects(id, database, schema);
    });
    table.set_body("db_get_table_columns", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto id, args.text("configId"));
        VASHEL_ASSIGN_OR_RETURN(auto database, args.text("database"));
        VASHEL_ASSIGN_OR_RETURN(auto schema, args.text("schema"));
        VASHEL_ASSIGN_OR_RETURN(auto name, args.text("table"));
        return db_get_table_columns(id, database, schema, name);
    });
    // Returns ReplyValue so that rows may go out as text already written, without building a JSON
    // tree first.
    table.set_body("db_query_table", [](const CommandArgs& args) -> Expected<ReplyValue> {
        DbTableQuery q;
        VASHEL_ASSIGN_OR_RETURN(q.config_id, args.text("configId"));
        VASHEL_ASSIGN_OR_RETURN(q.database, args.text("database"));
        VASHEL_ASSIGN_OR_RETURN(q.schema, args.text("schema"));
        VASHEL_ASSIGN_OR_RETURN(q.table, args.text("table"));
        VASHEL_ASSIGN_OR_RETURN(q.filter, args.opt_text("filter"));
        VASHEL_ASSIGN_OR_RETURN(q.order_by, args.opt_text("orderBy"));
        // An absent limit or offset is passed on as absent; the defaults, such as LIMIT 100 OFFSET
        // 0, are chosen in the database layer.
        VASHEL_ASSIGN_OR_RETURN(q.limit, args.opt_i64("limit"));
        VASHEL_ASSIGN_OR_RETURN(q.offset, args.opt_i64("offset"));
        return db_query_table(q);
    });
    table.set_body("db_execute_query", [](const CommandArgs& args) -> Expected<ReplyValue> {
        VASHEL_ASSIGN_OR_RETURN(auto id, args.text("configId"));
        VASHEL_ASSIGN_OR_RETURN(auto database, args.text("database"));
        VASHEL_ASSIGN_OR_RETURN(auto sql, args.text("sql"));
        // Passed on as an optional, so the database layer decides what a missing flag means.
        VASHEL_ASSIGN_OR_RETURN(auto allow_ddl, args.opt_bool("allowDdl"));
        return db_execute_query(id, database, sql, allow_ddl);
    });
    table.set_body("db_update_row", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto id, args.text("configId"));
        // The payload goes through its own reader as a whole, so a malformed one is refused before
        // a statement is sent to the server.
        VASHEL_ASSIGN_OR_RETURN(
            auto payload, args.record<db::DbUpdatePayload>("payload", read_db_update_payload));
        return text_answer(db_update_row(id, payload));
    });
    table.set_body("db_insert_row", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto id, args.text("configId"));
        VASHEL_ASSIGN_OR_RETURN(
            auto payload, args.record<db::DbInsertPayload>("payload", read_db_insert_payload));
        return text_answer(db_insert_row(id, payload));
    });
    table.set_body("db_delete_rows", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto id, args.text("configId"));
        VASHEL_ASSIGN_OR_RETURN(
            auto payload, args.record<db::DbDeletePayload>("payload", read_db_delete_payload));
        return text_answer(db_delete_rows(id, payload));
    });
    table.set_body("db_batch_save", [](const CommandArgs& args) -> Expected<Json> {
        // All three lists are read before db_batch_save is called. A malformed entry in deletes
        // therefore stops the command before the first update runs. The top-level database is
        // required in addition to the one named in the entries.
        VASHEL_ASSIGN_OR_RETURN(auto id, args.text("configId"));
        VASHEL_ASSIGN_OR_RETURN(auto database, args.text("database"));
        VASHEL_ASSIGN_OR_RETURN(auto updates, args.record<std::vector<db::DbUpdatePayload>>(
                                                  "updates", read_db_update_payloads));
        VASHEL_ASSIGN_OR_RETURN(auto inserts, args.record<std::vector<db::DbInsertPayload>>(
                                                  "inserts", read_db_insert_payloads));
        VASHEL_ASSIGN_OR_RETURN(auto deletes, args.record<std::vector<db::DbDeletePayload>>(
                                                  "deletes", read_db_delete_payloads));
        // The lists are handed over in the order in which they are applied: updates, inserts,
        // deletes.
        return text_answer(db_batch_save(id, database, updates, inserts, deletes));
    });
}

}  // namespace vashel
