// The component runtime's document renderer as an ES module, for the reason given in react.js.
export * from "react-dom-original";
export { default } from "react-dom-original";
