"use strict";
// What both pages share (put into each at staging): the OPC XML-DA
// client of the pages, which talks to the service at the path the page came
// from, and the texts of a device's values.
const NS = "http://opcfoundation.org/webservices/XMLDA/1.0/";
const SOAP_NS = "http://schemas.xmlsoap.org/soap/envelope/";
const XSI = "http://www.w3.org/2001/XMLSchema-instance";
const REFRESH_MS = 500;
const RETRY_MS = 2000;
const REQUEST_TIMEOUT_MS = 10000;

// The service answers POSTs at the path the pages are served under.
const BASE = location.pathname.endsWith("/") ? location.pathname
    : /\.html?$/i.test(location.pathname) ? location.pathname.replace(/[^/]*$/, "") : location.pathname + "/";
const ENDPOINT = BASE.length > 1 ? BASE.slice(0, -1) : BASE;

class ServerError extends Error {
  constructor(code, text) { super(text); this.code = code; }  // code "" when the server did not answer
}

function xmlEscape(text) {
  return text.replace(/[&<>"]/g, c => ({"&": "&amp;", "<": "&lt;", ">": "&gt;", "\"": "&quot;"})[c]);
}

// Sends one operation; the response element, or a ServerError.
async function call(operation, attributes, content) {
  const body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"" + SOAP_NS + "\"><soap:Body>" +
      "<" + operation + " xmlns=\"" + NS + "\"" + attributes + ">" + content + "</" + operation + ">" +
      "</soap:Body></soap:Envelope>";
  let response, text;
  try {
    response = await fetch(ENDPOINT, {method: "POST", body, cache: "no-store",
        headers: {"Content-Type": "text/xml; charset=utf-8", "SOAPAction": "\"" + NS + operation + "\""},
        signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS)});
    text = await response.text();
  } catch (e) {
    throw new ServerError("", e.name === "TimeoutError" ? "no answer within " + REQUEST_TIMEOUT_MS / 1000 + " s" : e.message);
  }
  const doc = new DOMParser().parseFromString(text, "application/xml");
  const fault = doc.getElementsByTagNameNS(SOAP_NS, "Fault")[0];
  if (fault) {
    const code = (fault.getElementsByTagName("faultcode")[0] || {textContent: ""}).textContent.replace(/^.*:/, "");
    throw new ServerError(code, (fault.getElementsByTagName("faultstring")[0] || {textContent: code}).textContent);
  }
  const reply = doc.getElementsByTagNameNS(NS, operation + "Response")[0];
  if (!response.ok || !reply) throw new ServerError("", "HTTP " + response.status + " is no OPC XML-DA answer");
  return reply;
}

// An item's value text (null without one, as for an empty xsi:nil Value),
// its quality and its error.
function itemValue(element) {
  const given = element.getElementsByTagNameNS(NS, "Value")[0];
  const value = given && given.getAttributeNS(XSI, "nil") !== "true" ? given : null;
  const quality = element.getElementsByTagNameNS(NS, "Quality")[0];
  const result = element.getAttribute("ResultID") || "";
  return {
    value: value ? value.textContent : null,
    quality: quality ? quality.getAttribute("QualityField") || "good" : result.startsWith("E_") ? "bad" : "good",
    error: result.startsWith("E_") ? result : ""
  };
}

// Items kept up to date through a subscription that the page polls.
class Subscription {
  constructor(names) { this.names = names; this.handle = ""; this.values = new Map(); }
  async open() {
    const items = this.names.map((n, i) => "<Items ItemName=\"" + xmlEscape(n) + "\" ClientItemHandle=\"" + i + "\"/>");
    const reply = await call("Subscribe", " ReturnValuesOnReply=\"true\" SubscriptionPingRate=\"10000\"",
        "<ItemList RequestedSamplingRate=\"" + REFRESH_MS + "\">" + items.join("") + "</ItemList>");
    this.handle = reply.getAttribute("ServerSubHandle") || "";
    for (const item of reply.getElementsByTagNameNS(NS, "ItemValue")) this.take(item);
  }
  async refresh() {
    if (!this.handle) return this.open();
    const reply = await call("SubscriptionPolledRefresh", "",
        "<ServerSubHandles>" + xmlEscape(this.handle) + "</ServerSubHandles>");
    if (reply.getElementsByTagNameNS(NS, "InvalidServerSubHandles").length) return this.open();  // the server restarted
    for (const list of reply.getElementsByTagNameNS(NS, "RItemList"))
      for (const item of list.getElementsByTagNameNS(NS, "Items")) this.take(item);
  }
  take(item) { this.values.set(this.names[Number(item.getAttribute("ClientItemHandle"))], itemValue(item)); }
  get(name) { return this.values.get(name) || {value: null, quality: "bad", error: ""}; }
}

// The items the pages show of each device.
const ITEMS = ["Weight.Net.Value", "Weight.Net.Unit", "Weight.Net.Decimals", "Weight.Net.FlagStandStill",
               "Status.ErrorCode", "Status.ErrorString", "Status.PowerFail"];

// Connected (true), not connected (false) or unknown (null).
function connectionOf(powerFail, weight) {
  if (powerFail.value === "0") return true;
  if (powerFail.value === "1" || weight.quality === "badDeviceFailure") return false;
  return null;
}

// The weight with its decimals, or "-" without a good value.
function weightText(weight, decimals) {
  if (weight.value === null || weight.quality !== "good") return "-";
  const places = Number(decimals.value);
  const number = Number(weight.value);
  return decimals.value !== null && Number.isInteger(places) && places >= 0 && places <= 10 && Number.isFinite(number)
      ? number.toFixed(places) : weight.value;
}

function stabilityText(standStill) {
  if (standStill.value === null || standStill.value === "") return "-";
  return standStill.value === "0" ? "in motion" : "stable";
}

function showMessage(text) {
  const message = document.getElementById("message");
  message.textContent = text;
  message.classList.toggle("hidden", !text);
}
