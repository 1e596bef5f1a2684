// Resolves credentials with the JavaScript SDK's own providers, from the
// shared files and stand-ins that the environment names, and prints them
// as JSON: {"accessKeyId", "secretAccessKey", "sessionToken"} or {"error"}.
//   node resolve.js ini       fromIni() for the profile of AWS_PROFILE
//   node resolve.js process   fromProcess() for the same profile
"use strict";
const { fromIni, fromProcess } = require("@aws-sdk/credential-providers");

async function main() {
  const way = process.argv[2] === "process" ? fromProcess : fromIni;
  try {
    const c = await way({})();
    return {
      accessKeyId: c.accessKeyId,
      secretAccessKey: c.secretAccessKey,
      sessionToken: c.sessionToken || "",
    };
  } catch (e) {
    return { error: String((e && e.message) || e) };
  }
}

main().then((out) => process.stdout.write(JSON.stringify(out) + "\n"));
