// The declarations in web/kelvane.d.mts against what kelvane.mjs really
// exports: the same names, methods and reasons, read with the TypeScript
// compiler's parser, so that neither can change without the other.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

// The compiler from the tests' own Node packages (tests/node, npm ci).
const require = createRequire(new URL('../node/package.json', import.meta.url));
const ts = require('typescript');
const web = fileURLToPath(new URL('../../web/', import.meta.url));
const module = await import(web + 'kelvane.mjs');

const source = ts.createSourceFile('kelvane.d.mts', readFileSync(web + 'kelvane.d.mts', 'utf8'),
  ts.ScriptTarget.Latest, true);
const exported = new Set();
const classes = {};
let reasons = null;
for (const node of source.statements) {
  const isExport = node.modifiers?.some((m) => m.kind === ts.SyntaxKind.ExportKeyword);
  if (ts.isExportAssignment(node)) exported.add('default');
  if (!isExport) continue;
  if (ts.isClassDeclaration(node)) {
    exported.add(node.name.text);
    const members = { instance: new Set(), static: new Set() };
    for (const member of node.members) {
      if (!member.name || ts.isConstructorDeclaration(member)) continue;
      const isStatic = member.modifiers?.some((m) => m.kind === ts.SyntaxKind.StaticKeyword);
      members[isStatic ? 'static' : 'instance'].add(member.name.text);
    }
    classes[node.name.text] = members;
  } else if (ts.isVariableStatement(node)) {
    for (const declaration of node.declarationList.declarations) {
      exported.add(declaration.name.text);
      if (declaration.name.text === 'Reason') {
        // Readonly<{ Name: 'value'; ... }>
        const literal = declaration.type.typeArguments[0];
        reasons = Object.fromEntries(literal.members.map((m) => [m.name.text, m.type.literal.text]));
      }
    }
  }
}

assert.deepEqual(new Set(Object.keys(module)), exported, 'exports of kelvane.mjs');
assert.equal(module.default, module.KelvaneBridge);
assert.equal(module.KelvaneBridge, globalThis.KelvaneBridge, 'the module and the global are one class');
assert.deepEqual({ ...module.Reason }, reasons, 'reasons');

const { KelvaneBridge, KelvaneBridgeError } = module;
const methods = Object.getOwnPropertyNames(KelvaneBridge.prototype)
  .filter((name) => name !== 'constructor' && !name.startsWith('_'));
const declared = classes.KelvaneBridge;
// Properties set in the constructor are instance members too.
const bridge = new KelvaneBridge();
const properties = Object.keys(bridge).filter((name) => !name.startsWith('_'));
assert.deepEqual(new Set([...methods, ...properties]), declared.instance, 'KelvaneBridge members');
assert.deepEqual(new Set(Object.keys(KelvaneBridge)), declared.static, 'KelvaneBridge statics');
assert.equal(bridge.endpoint, 'http://127.94.0.1:986/vpn');

const error = new KelvaneBridgeError(module.Reason.Timeout, 'late');
assert.ok(error instanceof Error);
assert.equal(error.name, 'KelvaneBridgeError');
assert.equal(error.reason, 'timeout');
assert.deepEqual(new Set(Object.keys(error)), classes.KelvaneBridgeError.instance,
  'KelvaneBridgeError members');
console.log(`declarations match: ${exported.size} exports, ${declared.instance.size} members, ` +
  `${Object.keys(reasons).length} reasons`);
