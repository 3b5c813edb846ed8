<?xml version="1.0" encoding="UTF-8" standalone="no"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:my="http://schemas.microsoft.com/office/infopath/2003/myXSD/2024-01-08T10:15:00" xmlns:xd="http://schemas.microsoft.com/office/infopath/2003" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" exclude-result-prefixes="my xd xsi">
	<xsl:output method="html" indent="no"/>
	<xsl:template match="my:ExpenseClaim">
		<html>
			<head>
				<meta http-equiv="Content-Type" content="text/html"></meta>
				<title>Expense claim</title>
				<style>body { font-family: Calibri, sans-serif; } th { text-align: left; }</style>
			</head>
			<body>
				<h1>Expense claim <span xd:binding="my:ClaimNumber"><xsl:value-of select="my:ClaimNumber"/></span></h1>
				<table>
					<tr><th>First name</th><td><span xd:binding="my:Claimant/my:FirstName"><xsl:value-of select="my:Claimant/my:FirstName"/></span></td></tr>
					<tr><th>Surname</th><td><span xd:binding="my:Claimant/my:Surname"><xsl:value-of select="my:Claimant/my:Surname"/></span></td></tr>
					<tr><th>Employee number</th><td><span xd:binding="my:Claimant/my:EmployeeNumber"><xsl:value-of select="my:Claimant/my:EmployeeNumber"/></span></td></tr>
					<tr><th>Department</th><td><span xd:binding="my:Claimant/my:Department"><xsl:value-of select="my:Claimant/my:Department"/></span></td></tr>
					<tr><th>Submitted</th><td><span xd:binding="my:SubmittedAt"><xsl:value-of select="my:SubmittedAt"/></span></td></tr>
				</table>
				<h2>Items</h2>
				<table xd:CtrlId="ItemsTable">
					<tr><th>Date</th><th>Category</th><th>Description</th><th>Amount</th></tr>
					<xsl:for-each select="my:Items/my:Item">
						<tr>
							<td><xsl:value-of select="my:Date"/></td>
							<td><xsl:value-of select="my:Category"/></td>
							<td><xsl:value-of select="my:Description"/></td>
							<td><xsl:value-of select="my:Amount"/><xsl:text> </xsl:text><xsl:value-of select="@currency"/></td>
						</tr>
					</xsl:for-each>
					<tr><th colspan="3">Total</th><td><xsl:value-of select="my:Total"/></td></tr>
				</table>
				<h2>Business reason</h2>
				<div xd:binding="my:Justification"><xsl:copy-of select="my:Justification/node()"/></div>
				<h2>Receipt</h2>
				<p><xsl:choose>
					<xsl:when test="string-length(my:ReceiptScan) &gt; 0">A receipt is attached.</xsl:when>
					<xsl:otherwise>No receipt attached.</xsl:otherwise>
				</xsl:choose></p>
				<h2>Approval</h2>
				<p>Approved on <span xd:binding="my:ApprovedOn"><xsl:value-of select="my:ApprovedOn"/></span></p>
				<p><span xd:binding="my:ApproverNotes"><xsl:value-of select="my:ApproverNotes"/></span></p>
			</body>
		</html>
	</xsl:template>
</xsl:stylesheet>
