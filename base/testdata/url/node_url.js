// Parses every entry of the given JSON list with the URL parser of the JavaScript runtime and
// prints, as JSON, what it made of each one: the oracle the C++ parser is compared with.
'use strict';
const fs = require('fs');

const entries = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const results = entries.map((entry) => {
  const input = typeof entry === 'string' ? entry : entry.input;
  const base = typeof entry === 'string' ? null : entry.base;
  let url;
  try {
    url = base == null ? new URL(input) : new URL(input, base);
  } catch (e) {
    return { ok: false };
  }
  return {
    ok: true,
    href: url.href,
    protocol: url.protocol,
    username: url.username,
    password: url.password,
    host: url.host,
    hostname: url.hostname,
    port: url.port,
    pathname: url.pathname,
    search: url.search,
    hash: url.hash,
    origin: url.origin,
  };
});
process.stdout.write(JSON.stringify(results));
