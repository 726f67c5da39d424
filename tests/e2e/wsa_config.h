/*
 * wsa_config.h - the demo with a WS-Addressing callback endpoint of its
 * own: an outbound binding "Quote:RemoteSoap" (service QUOTE) whose calls
 * want their answers at http://127.0.0.1:<demo port>/wsacb.  What goes
 * into DemoConfig (or SoapAppOptions) for it.
 */
#ifndef VESK_TEST_WSA_CONFIG_H
#define VESK_TEST_WSA_CONFIG_H

#include <string>
#include <utility>
#include <vector>

namespace vesk::test {

inline const char WSA_CALLBACK_PATH[] = "/wsacb";

// Into the demo instance, before its properties.
inline const char WSA_OUTBOUND_XML[] = "<Outbound><Binding ref=\"Quote:RemoteSoap\"><WSAddressing>"
                                       "<Endpoint address=\"http://127.0.0.1:18700/wsacb\"/></WSAddressing>"
                                       "<Endpoint use=\"QuoteEp\"></Endpoint></Binding></Outbound>";

// Beside the demo's files.
inline std::vector<std::pair<std::string, std::string>> wsa_config_files()
{
    return {{"quote.wsdf", R"(<?xml version="1.0" encoding="UTF-8"?>
<Definition xmlns="http://www.vesk.example/Varnex/WSDF/2007" name="Quote" wsdlNamespace="urn:vesk:quote">
	<WSBinding id="RemoteSoap">
		<Servicegroup id="RemoteGroup"><Service name="QUOTE"></Service></Servicegroup>
		<SOAP version="1.1" style="document" use="literal">
			<AccessingPoints><Endpoint address="http://127.0.0.1:9/quote" id="QuoteEp"></Endpoint></AccessingPoints>
		</SOAP>
	</WSBinding>
</Definition>
)"},
            {"QUOTE.mif", "service=QUOTE\nvnxservice=QUOTE\nexport=y\nservicetype=service\nservicemode=webservice\n"
                          "inbuf=STRING\noutbuf=STRING\n"}};
}

} // namespace vesk::test

#endif
