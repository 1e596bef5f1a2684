// Decodes one gzip-compressed profile with an independent reader and checks
// that it is a well-formed Profile:
//
//   node check.cjs <file> <type/unit,type/unit,...>
//
// Checks the sample types (in order), that the string table starts with the
// empty string, and that every sample's locations exist and resolve to named
// functions. Prints a JSON summary (sample count, function names, labels) on
// success; exits 1 with the reason otherwise.
'use strict'
const fs = require('fs')
const zlib = require('zlib')
const { Profile } = require('pprof-format')

function fail (why) {
  process.stderr.write(`check: ${why}\n`)
  process.exit(1)
}

const [file, types] = process.argv.slice(2)
if (!file || !types) fail('usage: check.cjs <file> <type/unit,...>')
const raw = fs.readFileSync(file)
if (raw[0] !== 0x1f || raw[1] !== 0x8b) fail('not gzip-compressed')
const p = Profile.decode(zlib.gunzipSync(raw))
const str = p.stringTable.strings
if (str[0] !== '') fail(`string_table[0] is ${JSON.stringify(str[0])}`)
const s = (i) => {
  const n = Number(i)
  if (n < 0 || n >= str.length) fail(`string index ${n} out of range`)
  return str[n]
}
const got = p.sampleType.map((t) => `${s(t.type)}/${s(t.unit)}`).join(',')
if (got !== types) fail(`sample types ${got}, want ${types}`)
const functions = new Map(p.function.map((f) => [Number(f.id), f]))
const locations = new Map(p.location.map((l) => [Number(l.id), l]))
const names = new Set()
const labels = []
for (const smp of p.sample) {
  if (smp.value.length !== p.sampleType.length) fail('sample with the wrong number of values')
  for (const id of smp.locationId) {
    const loc = locations.get(Number(id))
    if (!loc) fail(`sample refers to missing location ${id}`)
    if (loc.line.length === 0) fail(`location ${id} has no function`)
    for (const line of loc.line) {
      const fn = functions.get(Number(line.functionId))
      if (!fn) fail(`location ${id} refers to missing function ${line.functionId}`)
      if (s(fn.name) === '') fail(`function ${fn.id} has no name`)
      names.add(s(fn.name))
    }
  }
  for (const l of smp.label) labels.push([s(l.key), s(l.str)])
}
process.stdout.write(JSON.stringify({
  samples: p.sample.length,
  mappings: p.mapping.map((m) => ({ file: s(m.filename), buildId: s(m.buildId) })),
  functions: [...names],
  labels
}) + '\n')
