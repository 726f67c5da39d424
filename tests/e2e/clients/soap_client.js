// A node-soap client of the gateway: imports the WSDL the gateway serves
// and calls operations through it.
//
//     node soap_client.js WSDL_URL CALL...
//
// CALL is OPERATION:text:VALUE, the string argument of the operation
// (its "inbuf").  Each call prints one line "OPERATION => ANSWER": the
// text returned (its "outbuf"), or "fault: MESSAGE" for a SOAP fault.
// Anything else ends the script with the error and a nonzero status.
'use strict';
const soap = require('soap');

function faultText(err) {
  const fault = err && err.root && err.root.Envelope && err.root.Envelope.Body && err.root.Envelope.Body.Fault;
  if (!fault)
    throw err;
  return fault.faultstring || (fault.Reason && fault.Reason.Text) || JSON.stringify(fault);
}

async function main() {
  const [url, ...calls] = process.argv.slice(2);
  const client = await soap.createClientAsync(url);
  for (const call of calls) {
    const [op, kind, ...rest] = call.split(':');
    if (kind !== 'text')
      throw new Error('unknown argument kind ' + kind);
    try {
      const [result] = await client[op + 'Async']({inbuf: rest.join(':')});
      console.log(`${op} => ${result && 'outbuf' in result ? result.outbuf : JSON.stringify(result)}`);
    } catch (err) {
      console.log(`${op} => fault: ${faultText(err)}`);
    }
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
