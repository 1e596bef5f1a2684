// Decodes one gzip-compressed profile with an independent reader and checks
// that it is a well-formed Profile:
//
//   node check.cjs <file> <type/unit,type/unit,...>
//
// Checks the sample types (in order), that the string table starts with the
// empty string, that every sample's locations exist, lie inside their
// mapping and, where they name functions, name them (a location may be a
// bare address, left for tools to name from the debugging symbols), and
// that no mapping claims its functions are named while one of its
// locations is not. Prints a JSON summary (sample count, mappings, function
// names, labels) on success; exits 1 with the reason otherwise.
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
const mappings = new Map(p.mapping.map((m) => [Number(m.id), m]))
const unnamed = new Map()  // mapping id -> locations without a function
for (const loc of p.location) {
  const m = mappings.get(Number(loc.mappingId))
  if (!m) fail(`location ${loc.id} refers to missing mapping ${loc.mappingId}`)
  const a = BigInt(loc.address)
  if (a < BigInt(m.memoryStart) || a >= BigInt(m.memoryLimit)) {
    fail(`location ${loc.id} at ${a.toString(16)} lies outside its mapping`)
  }
  if (loc.line.length === 0) {
    unnamed.set(Number(m.id), (unnamed.get(Number(m.id)) || 0) + 1)
    if (m.hasFunctions) fail(`mapping ${m.id} (${s(m.filename)}) claims named functions, location ${loc.id} has none`)
  }
}
const byName = new Map()
for (const f of p.function) {
  const n = s(f.name)
  if (byName.has(n)) fail(`function ${JSON.stringify(n)} listed twice`)
  byName.set(n, f)
}
const names = new Set()
const labels = []
for (const smp of p.sample) {
  if (smp.value.length !== p.sampleType.length) fail('sample with the wrong number of values')
  for (const id of smp.locationId) {
    const loc = locations.get(Number(id))
    if (!loc) fail(`sample refers to missing location ${id}`)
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
  mappings: p.mapping.map((m) => ({
    file: s(m.filename),
    buildId: s(m.buildId),
    hasFunctions: Boolean(m.hasFunctions),
    unnamed: unnamed.get(Number(m.id)) || 0
  })),
  functions: [...names],
  labels
}) + '\n')
