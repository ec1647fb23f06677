// A search server over stdio on the SDK, standing in for open-websearch: tool "search" takes
// {"query", "limit"} and answers, as open-websearch does, with the text of a JSON object whose
// "results" hold `limit` hits {title, url, description}; the query "fail" is answered as an error.
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const server = new Server({ name: "search-fixture", version: "1.0.0" }, { capabilities: { tools: {} } });
const text = (t, isError = false) => ({ content: [{ type: "text", text: t }], isError });
const inputSchema = {
  type: "object",
  properties: { query: { type: "string" }, limit: { type: "number" } },
  required: ["query"],
};

server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: [{ name: "search", description: "web search", inputSchema }],
}));

server.setRequestHandler(CallToolRequestSchema, async (request) => {
  const { query, limit } = request.params.arguments ?? {};
  if (query === "fail") return text("search engine unreachable", true);
  const results = [];
  for (let i = 1; i <= limit; i++) {
    results.push({ title: `${query} ${i}`, url: `https://example.test/${i}`, description: `hit ${i} of ${limit}` });
  }
  return text(JSON.stringify({ query, results }, null, 2));
});

await server.connect(new StdioServerTransport());
