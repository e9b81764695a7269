// A protocol client for the MCP server's tests: starts the server command given as a JSON array
// on its standard input and output, initialises, lists the tools and makes the tool calls given
// as a JSON array of {name, arguments}; prints one JSON object with what came back.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [command, ...args] = JSON.parse(process.argv[2]);
const calls = JSON.parse(process.argv[3]);
const transport = new StdioClientTransport({ command, args, env: process.env, stderr: "inherit" });
const client = new Client({ name: "vashel-test-client", version: "1.0.0" });
await client.connect(transport);
const out = {
  server: client.getServerVersion(),
  tools: (await client.listTools()).tools.map((tool) => tool.name),
  results: [],
};
for (const call of calls) {
  out.results.push(await client.callTool(call, undefined, { timeout: 60000 }));
}
await client.close();
console.log(JSON.stringify(out));
