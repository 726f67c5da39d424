// A node-soap client of the gateway: imports the WSDL the gateway serves
// and calls operations through it.
//
//     node soap_client.js WSDL_URL CALL...
//
// CALL is OPERATION:text:VALUE, the string argument of the operation
// (its "inbuf"), or OPERATION:fields:JSON, the fields of a structured
// buffer.  Each call prints one line "OPERATION => ANSWER": the text
// returned (its "outbuf"; a structure as JSON with its keys sorted), or
// "fault: MESSAGE" for a SOAP fault.
// Anything else ends the script with the error and a nonzero status.
'use strict';
const soap = require('soap');

function faultText(err) {
  const fault = err && err.root && err.root.Envelope && err.root.Envelope.Body && err.root.Envelope.Body.Fault;
  if (!fault)
    throw err;
  return fault.faultstring || (fault.Reason && fault.Reason.Text) || JSON.stringify(fault);
}

// JSON with the keys of every object sorted.
function sorted(value) {
  return JSON.stringify(value, (key, v) =>
    v && typeof v === 'object' && !Array.isArray(v)
      ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, v[k]]))
      : v);
}

async function main() {
  const [url, ...calls] = process.argv.slice(2);
  const client = await soap.createClientAsync(url);
  for (const call of calls) {
    const [op, kind, ...rest] = call.split(':');
    if (kind !== 'text' && kind !== 'fields')
      throw new Error('unknown argument kind ' + kind);
    const value = kind === 'fields' ? JSON.parse(rest.join(':')) : rest.join(':');
    try {
      const [result] = await client[op + 'Async']({inbuf: value});
      const out = result && 'outbuf' in result ? result.outbuf : result;
      console.log(`${op} => ${typeof out === 'string' ? out : sorted(out)}`);
    } catch (err) {
      console.log(`${op} => fault: ${faultText(err)}`);
    }
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
