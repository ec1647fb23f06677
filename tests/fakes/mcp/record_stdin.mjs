// Runs an MCP server with this process's standard output and error, and appends every byte the
// client writes to its input to the log file first: record_stdin.mjs <log> <command> <args...>
import { spawn } from "node:child_process";
import { appendFileSync } from "node:fs";

const [log, command, ...args] = process.argv.slice(2);
const child = spawn(command, args, { stdio: ["pipe", "inherit", "inherit"] });
process.stdin.on("data", (data) => {
  appendFileSync(log, data);
  child.stdin.write(data);
});
process.stdin.on("end", () => child.stdin.end());
child.on("exit", (code) => process.exit(code ?? 1));
