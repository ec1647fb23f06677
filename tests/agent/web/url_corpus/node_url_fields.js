// Prints, for each line ([input] or [input, base]) of the corpus, the fields of Node's URL as one
// JSON line, or {"failure": true} when Node refuses the input.
'use strict';
const fs = require('fs');
const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
for (const line of lines) {
  const [input, base] = JSON.parse(line);
  let out;
  try {
    const u = base === undefined ? new URL(input) : new URL(input, base);
    out = {href: u.href, protocol: u.protocol, username: u.username, password: u.password,
      host: u.host, hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search,
      hash: u.hash};
  } catch (e) {
    out = {failure: true};
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}
