// Signs requests with the JavaScript SDK's own signer and prints their
// Authorization headers, one JSON array in, one out:
//   [{"method","host","path","query":{k:v},"headers":{name:value},"body",
//     "region","service","accessKeyId","secretAccessKey","sessionToken"?,
//     "date":"20150830T123600Z"}]  ->  ["AWS4-HMAC-SHA256 Credential=...", ...]
// The host goes into the signed headers as "host"; x-amz-date and, with a
// session token, x-amz-security-token are added by the signer itself.
"use strict";
const { SignatureV4 } = require("@smithy/signature-v4");
const { Sha256 } = require("@aws-crypto/sha256-js");

function parseDate(s) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(s);
  if (!m) throw new Error("bad date " + s);
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

async function signOne(r) {
  const credentials = { accessKeyId: r.accessKeyId, secretAccessKey: r.secretAccessKey };
  if (r.sessionToken) credentials.sessionToken = r.sessionToken;
  const signer = new SignatureV4({
    credentials, region: r.region, service: r.service, sha256: Sha256,
    uriEscapePath: true, applyChecksum: false,
  });
  const headers = Object.assign({ host: r.host }, r.headers || {});
  const signed = await signer.sign({
    method: r.method, protocol: "https:", hostname: r.host.replace(/:\d+$/, ""),
    path: r.path, query: r.query || {}, headers, body: r.body || "",
  }, { signingDate: parseDate(r.date) });
  return signed.headers.authorization;
}

async function main() {
  const chunks = [];
  for await (const c of process.stdin) chunks.push(c);
  const requests = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  const out = [];
  for (const r of requests) out.push(await signOne(r));
  process.stdout.write(JSON.stringify(out) + "\n");
}

main().catch((e) => { process.stderr.write(String(e && e.stack || e) + "\n"); process.exit(1); });
