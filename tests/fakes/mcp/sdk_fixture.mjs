// An MCP server over stdio on the SDK, with the misbehaviours the client's tests need:
//   endless   every tools/list page names a next cursor; tool "count" tells how many pages were asked
//   slow      tool "slow" never answers; tool "cancelled" tells what cancellation arrived
//   stderr40  writes 40 lines to standard error and exits before any answer
//   discover  dies on "server/discover"; each start appends its pid to $MCP_FIXTURE_PIDS
//   deferred  tool "task" answers as a background task, tool "input" asks for more input
//   reverse   answers two concurrent calls of tool "order" in reverse order
//   newgen    answers "server/discover" with the versions in $MCP_DISCOVER_VERSIONS (comma-separated)
//   refuse    answers "initialize" with a JSON-RPC error
//   grow      lists "alpha", "beta" and "grow"; calling "grow" adds a tool and announces the change
//   hostile   tool "deep" answers with a result nested 100 000 levels, tool "huge" in a line of 17 MB
//   schemas   lists tools whose input schemas are no object schema: a list, {"type":"array"}, a list
//             of types, an object schema without its type, and a plain object schema
// In every mode tool "ask-client" pings the client and asks it for its roots.
import { appendFileSync } from "node:fs";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const mode = process.argv[2];
if (process.env.MCP_FIXTURE_PIDS) appendFileSync(process.env.MCP_FIXTURE_PIDS, `${process.pid}\n`);
if (mode === "stderr40") {
  let text = "";
  for (let i = 1; i <= 40; i++) text += `line ${i}  \r\n`;
  process.stderr.write(text, () => process.exit(1));
} else {
  const tools = mode === "grow" ? { listChanged: true } : {};
  const server = new Server({ name: "fixture", version: "1.0.0" }, { capabilities: { tools } });
  const grown = ["alpha", "beta", "grow"];
  let pages = 0;
  let cancelled = null;
  const text = (t) => ({ content: [{ type: "text", text: t }] });
  server.setRequestHandler(ListToolsRequestSchema, async () => {
    pages++;
    if (mode === "grow") return { tools: grown.map((name) => ({ name, inputSchema: { type: "object" } })) };
    const tools = [{ name: `page${pages}`, inputSchema: { type: "object" } }];
    return mode === "endless" ? { tools, nextCursor: `c${pages}` } : { tools };
  });
  server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
    const name = request.params.name;
    if (name === "count") return text(String(pages));
    if (mode === "grow" && name === "grow") {
      grown.push(`more${grown.length}`);
      await server.sendToolListChanged();
      return text("grown");
    }
    if (name === "ask-client") {
      const pong = await server.ping();
      const roots = await server.listRoots().then(
        () => "answered",
        (error) => `error ${error.code}`,
      );
      return text(`ping ${JSON.stringify(pong)}; roots ${roots}`);
    }
    if (name === "cancelled") return text(JSON.stringify(cancelled));
    if (name === "slow") {
      return new Promise((resolve) => {
        extra.signal.addEventListener("abort", () => {
          cancelled = { requestId: extra.requestId, reason: String(extra.signal.reason) };
          resolve(text("late"));
        });
      });
    }
    return text(`called ${name}`);
  });
  const transport = new StdioServerTransport();
  await server.connect(transport);
  const deliver = transport.onmessage;
  const held = [];
  transport.onmessage = (message, extra) => {
    if (mode === "discover" && message.method === "server/discover") process.exit(3);
    if (mode === "newgen" && message.method === "server/discover") {
      const supportedVersions = (process.env.MCP_DISCOVER_VERSIONS || "").split(",");
      transport.send({ jsonrpc: "2.0", id: message.id, result: { supportedVersions } });
      return;
    }
    if (mode === "refuse" && message.method === "initialize") {
      transport.send({ jsonrpc: "2.0", id: message.id, error: { code: -32000, message: "not today" } });
      return;
    }
    if (mode === "hostile" && message.method === "tools/call" && ["deep", "huge"].includes(message.params.name)) {
      const value =
        message.params.name === "deep" ? "[".repeat(100000) + "]".repeat(100000) : JSON.stringify("a".repeat(17000000));
      const head = `{"jsonrpc":"2.0","id":${JSON.stringify(message.id)},"result":{"content":[{"type":"text","text":`;
      process.stdout.write(`${head}${value}}]}}\n`);
      return;
    }
    if (mode === "schemas" && message.method === "tools/list") {
      const tools = [
        { name: "listed", inputSchema: [1, 2] },
        { name: "array", inputSchema: { type: "array", items: { type: "string" } } },
        { name: "either", inputSchema: { type: ["object", "null"], properties: { q: { type: "string" } } } },
        { name: "untyped", inputSchema: { properties: { q: { type: "string" } }, required: ["q"] } },
        { name: "plain", inputSchema: { type: "object", properties: { n: { type: "number" } } } },
      ];
      transport.send({ jsonrpc: "2.0", id: message.id, result: { tools } });
      return;
    }
    if (mode === "deferred" && message.method === "tools/call") {
      const result =
        message.params.name === "task"
          ? { resultType: "task", taskId: "t1", status: "working" }
          : { resultType: "input_required", inputRequests: { q: { method: "elicitation/create" } } };
      transport.send({ jsonrpc: "2.0", id: message.id, result });
      return;
    }
    if (mode === "reverse" && message.method === "tools/call" && message.params.name === "order") {
      held.push(message);
      if (held.length === 2) {
        for (const m of held.reverse()) {
          transport.send({ jsonrpc: "2.0", id: m.id, result: text(`order ${m.params.arguments.n}`) });
        }
      }
      return;
    }
    deliver(message, extra);
  };
}
